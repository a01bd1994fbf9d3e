/*
 * Runs the real signing tool as a child process and supplies the files, pseudo-random bytes and
 * certificate records that trust tests work on. Signing builds a command line from signer names,
 * which map to key and certificate files in the PKI directory, and passes it to the process
 * runner, whose exit code and captured output decide success. The file helpers hold whole files in
 * memory and treat them as binary. Paths come from build-time definitions, so the helpers share no
 * mutable state. Signing reports failure through a test assertion, while the process and
 * certificate helpers throw.
 */
#include "tests/trust/TrustFixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "pluginmanager/CodeSignature.h"

namespace trust_test {
std::string PkiDir() { return OSTREL_TEST_PKI_DIR; }
std::string Pki(const std::string& name) { return PkiDir() + "/" + name; }
std::string Codesign() { return OSTREL_CODESIGN; }
std::string FixtureModule() { return OSTREL_FIXTURE_MODULE; }
std::string FixtureDir() { return OSTREL_FIXTURE_DIR; }

// Both output streams share one pipe, which is read to its end before waiting. Waiting first could
// hang: a child that fills the pipe would block on its write and never exit.
ProcessResult RunProcess(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // The pointers refer to the strings in args, which stay alive until execv replaces the process
    // image. The list must end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent's write end must go before the loop: while it is open, read would wait for more
  // data instead of reporting the end.
  close(pipeFds[1]);
  ProcessResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and yields -1, which can't be mistaken for a real
  // code of 0 to 255.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// At least one signer is required, as at(0) throws on an empty list. The assertion at the end
// returns from this function only, so a caller continues after a failed signing unless it checks
// for failures itself.
void SignWith(const std::string& input, const std::string& output,
              const std::vector<std::string>& signers, const std::string& chain) {
  std::vector<std::string> args = {Codesign(), "sign",
                                   "--key",    Pki(signers.at(0) + ".key"),
                                   "--cert",   Pki(signers.at(0) + ".pem")};
  // Further signers are given as one key:certificate argument each, unlike the first, whose two
  // files have separate options.
  for (std::size_t i = 1; i < signers.size(); ++i) {
    args.push_back("--signer");
    args.push_back(Pki(signers[i] + ".key") + ":" + Pki(signers[i] + ".pem"));
  }
  // Every leaf but the foreign one needs the intermediate; it is the same
  // for all of them.
  args.push_back("--chain");
  args.push_back(chain.empty() ? Pki("intermediate.pem") : chain);
  // The tool refuses a signer without code-signing usage unless told.
  if (std::find(signers.begin(), signers.end(), "noeku") != signers.end()) {
    args.push_back("--allow-any-usage");
  }
  args.push_back(input);
  args.push_back("-o");
  args.push_back(output);
  ProcessResult result = RunProcess(args);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// A file that can't be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Flipping the same byte twice restores the file. An offset outside the content, negative ones
// included, makes at() throw before anything is written.
void FlipByte(const std::string& path, long offset) {
  std::string bytes = ReadFile(path);
  bytes.at(static_cast<std::size_t>(offset)) ^= 1;
  WriteFile(path, bytes);
}

// The generator's sequence is fixed by the C++ standard, so equal seeds give equal bytes on every
// run, and a shorter result is a prefix of a longer one.
std::string Content(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The count includes the descriptor opendir itself holds. Each call adds the same one, so it
// cancels out when two counts are compared.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

Corvane::Ostrel::Common::TrustedCertificateRecord RecordOf(const std::string& pem,
                                                           std::uint64_t rootIndex) {
  std::vector<Corvane::Ostrel::PGM::CertificateSummary> summaries;
  std::string error;
  if (!Corvane::Ostrel::PGM::ReadCertificateSummaries(pem, &summaries, &error)) {
    throw std::runtime_error(error);
  }
  // Only the first certificate in the file is used, so in a chain file the wanted one must come
  // first.
  return {rootIndex, summaries.front().publicKey, summaries.front().subject};
}

Corvane::Ostrel::Common::TrustedRootRecord RootOf(const std::string& pem) {
  std::vector<Corvane::Ostrel::PGM::CertificateSummary> summaries;
  std::string error;
  if (!Corvane::Ostrel::PGM::ReadCertificateSummaries(pem, &summaries, &error)) {
    throw std::runtime_error(error);
  }
  // The issuer name is taken, not the subject; in a self-signed root the two are the same.
  return {summaries.front().issuer, summaries.front().thumbprint};
}

}  // namespace trust_test
