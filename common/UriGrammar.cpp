/*
 * Splits a URI reference from left to right into scheme, authority, path, query and fragment, and
 * writes such parts back in normal form. A Reader moves an offset through the text, stores the
 * parts as views into it and keeps the furthest failure, which ParseUriReference hands out.
 * NormaliseSyntax makes changed copies of the parts and has Compose join them with their
 * delimiters. Its helpers for percent-encodings, bracketed hosts and hex groups do not check their
 * input again, so the parts have to come from a successful parse.
 */
#include "common/UriGrammar.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace CP::UriGrammar {
namespace {

// One bit per class, so that a byte can be in several and one lookup can test for a union: "a" is
// both kAlpha and kHex.
enum CharClass : uint8_t {
  kAlpha = 1 << 0,
  kDigit = 1 << 1,
  kHex = 1 << 2,
  kUnreservedMark = 1 << 3,  // - . _ ~
  kSubDelim = 1 << 4,        // ! $ & ' ( ) * + , ; =
};

// Bytes from 0x80 up, controls, the space and delimiters such as "/" and "%" keep 0, so a raw
// UTF-8 byte is refused unless it is percent-encoded.
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kAlpha;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kDigit | kHex;
  for (int c = 'a'; c <= 'f'; ++c) table[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) table[c] |= kHex;
  for (char c : std::string_view("-._~")) table[static_cast<unsigned char>(c)] |= kUnreservedMark;
  for (char c : std::string_view("!$&'()*+,;=")) table[static_cast<unsigned char>(c)] |= kSubDelim;
  return table;
}();

// True when the byte is in at least one of `classes`. The cast keeps the index within 0 to 255
// where char is signed.
bool Is(char c, uint8_t classes) {
  return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}
bool IsUnreserved(char c) { return Is(c, kAlpha | kDigit | kUnreservedMark); }
bool IsHex(char c) { return Is(c, kHex); }
bool IsDigit(char c) { return Is(c, kDigit); }

// `c` has to be a hex digit: what is neither 0-9 nor a-f is taken for A-F. The Reader has checked
// the digits that arrive here.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one URI reference; every failure records the offset at which it
// happened, and the error reported is the furthest of them.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Fills *out as it goes, so after a failure the parts before the error may already be set.
  bool Read(Components* out) {
    std::size_t i = 0;
    ReadScheme(&i, out);
    if (Peek(i) == '/' && Peek(i + 1) == '/') {
      out->hasAuthority = true;
      i += 2;
      if (!ReadAuthority(&i, out)) return false;
    }
    const std::size_t pathStart = i;
    // Without a scheme or an authority, the first segment may not hold a
    // colon: "a:b" would read as a scheme.
    const bool noColonInFirst = !out->hasScheme && !out->hasAuthority;
    bool inFirst = true;
    while (i < text_.size() && text_[i] != '?' && text_[i] != '#') {
      const char c = text_[i];
      if (c == '/') {
        // From the first "/" on, a colon is plain data: "/a:b" passes.
        inFirst = false;
        ++i;
      } else if (c == ':' && noColonInFirst && inFirst) {
        // ReadScheme has already taken a text like "a:b", so this catches a prefix that is no
        // scheme: "1a:b" fails at offset 2.
        return Fail(i);
      } else if (!ReadPchar(&i)) {
        return false;
      }
    }
    out->path = text_.substr(pathStart, i - pathStart);
    if (Peek(i) == '?') {
      // Set for a bare "?" too. The flag is what tells "a?", with an empty query, from "a", with
      // none.
      out->hasQuery = true;
      const std::size_t start = ++i;
      if (!ReadQueryChars(&i)) return false;
      out->query = text_.substr(start, i - start);
    }
    if (Peek(i) == '#') {
      out->hasFragment = true;
      const std::size_t start = ++i;
      if (!ReadQueryChars(&i)) return false;
      out->fragment = text_.substr(start, i - start);
    }
    // The fragment stops at a second "#", which is refused here: "a#b#c" fails at offset 3.
    if (i != text_.size()) return Fail(i);
    return true;
  }

  std::size_t ErrorOffset() const { return furthest_; }

 private:
  // NUL past the end lets callers look ahead without a bounds check. A NUL byte inside the text
  // looks the same, so AtEnd has to tell the two apart.
  char Peek(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool AtEnd(std::size_t i) const { return i >= text_.size(); }

  // Returns false so that callers can fail in one statement. A recorded failure need not end the
  // parse: ReadAuthority notes one for its user-info attempt and goes on.
  bool Fail(std::size_t at) {
    furthest_ = std::max(furthest_, at);
    return false;
  }

  // Without a scheme *i stays put and the same characters are read again as path.
  void ReadScheme(std::size_t* i, Components* out) {
    if (text_.empty() || !Is(text_[0], kAlpha)) return;
    std::size_t j = 1;
    while (j < text_.size() && (Is(text_[j], kAlpha | kDigit) || text_[j] == '+' ||
                                text_[j] == '-' || text_[j] == '.')) {
      ++j;
    }
    if (Peek(j) != ':') return;
    out->hasScheme = true;
    out->scheme = text_.substr(0, j);
    *i = j + 1;
  }

  // "%" and two hex digits at *i.
  bool ReadPercent(std::size_t* i) {
    if (!IsHex(Peek(*i + 1))) return Fail(*i + 1);
    if (!IsHex(Peek(*i + 2))) return Fail(*i + 2);
    *i += 3;
    return true;
  }

  // One character of `classes`, ":" or "@" as `extra` allows, or a
  // percent-encoding; false (without a failure) for any other byte.
  bool ReadOne(std::size_t* i, std::string_view extra, bool* failed) {
    const char c = Peek(*i);
    if (AtEnd(*i)) return false;
    if (c == '%') {
      // `failed` tells a broken encoding from a byte that merely ends the run. Its offset is
      // already recorded, so callers need no Fail of their own.
      if (!ReadPercent(i)) *failed = true;
      return !*failed;
    }
    if (IsUnreserved(c) || Is(c, kSubDelim) || extra.find(c) != std::string_view::npos) {
      ++*i;
      return true;
    }
    return false;
  }

  bool ReadPchar(std::size_t* i) {
    bool failed = false;
    if (ReadOne(i, ":@", &failed)) return true;
    return failed ? false : Fail(*i);
  }

  bool ReadQueryChars(std::size_t* i) {
    bool failed = false;
    while (!AtEnd(*i) && Peek(*i) != '#') {
      if (!ReadOne(i, ":@/?", &failed)) return failed ? false : Fail(*i);
    }
    return true;
  }

  bool ReadAuthority(std::size_t* i, Components* out) {
    // User info and host can begin alike, so user info is tried first, with an offset of its own.
    // "//a:80" runs to its end without an "@", then is read again as host "a" and port "80".
    const std::size_t start = *i;
    // A user-info part is there when "@" ends a run of its characters.
    std::size_t j = start;
    bool failed = false;
    while (ReadOne(&j, ":", &failed)) {
    }
    std::size_t hostStart = start;
    if (!failed && Peek(j) == '@') {
      out->hasUserInfo = true;
      out->userInfo = text_.substr(start, j - start);
      hostStart = j + 1;
    } else if (!failed) {
      // An "@" could still have come here, so this point counts for the report: in "//a:b c" the
      // host reading fails at 4, where "b" is no port digit, but the space at 5 is reported.
      Fail(j);
    }
    std::size_t k = hostStart;
    if (Peek(k) == '[') {
      if (!ReadIpLiteral(&k)) return false;
    } else {
      failed = false;
      while (ReadOne(&k, "", &failed)) {
      }
      if (failed) return false;
    }
    out->host = text_.substr(hostStart, k - hostStart);
    if (Peek(k) == ':') {
      out->hasPort = true;
      const std::size_t portStart = ++k;
      while (IsDigit(Peek(k))) ++k;
      out->port = text_.substr(portStart, k - portStart);
    }
    // After an authority the path is therefore empty or starts with "/".
    if (!AtEnd(k) && Peek(k) != '/' && Peek(k) != '?' && Peek(k) != '#') return Fail(k);
    *i = k;
    return true;
  }

  // "[" IPv6address or IPvFuture "]" at *i.
  bool ReadIpLiteral(std::size_t* i) {
    std::size_t k = *i + 1;
    // "v" is no hex digit, so this one character tells the two forms apart.
    if (Peek(k) == 'v' || Peek(k) == 'V') {
      ++k;
      if (!IsHex(Peek(k))) return Fail(k);
      while (IsHex(Peek(k))) ++k;
      if (Peek(k) != '.') return Fail(k);
      ++k;
      const std::size_t first = k;
      while (!AtEnd(k) && (IsUnreserved(Peek(k)) || Is(Peek(k), kSubDelim) || Peek(k) == ':')) ++k;
      if (k == first) return Fail(k);
    } else if (!ReadIpv6(&k)) {
      return false;
    }
    if (Peek(k) != ']') return Fail(k);
    *i = k + 1;
    return true;
  }

  // The dotted quad that ends an IPv6 address, at *i. A leading zero is
  // refused where it stands, an octet past 255 at the digit that makes it
  // so, a fourth digit just after it; a fifth octet is read to its end and
  // refused there.
  bool ReadIpv4(std::size_t* i) {
    std::size_t k = *i;
    for (int octet = 0; octet < 4; ++octet) {
      if (octet > 0) {
        if (Peek(k) != '.') return Fail(k);
        ++k;
      }
      if (!IsDigit(Peek(k))) return Fail(k);
      int value = Peek(k) - '0';
      ++k;
      if (value == 0 && IsDigit(Peek(k))) return Fail(k - 1);
      // `digits` counts those already taken. Counted from the octet's start, "256" fails at offset
      // 2 and "1000" at 4.
      for (int digits = 1; IsDigit(Peek(k)); ++digits) {
        if (digits == 3) return Fail(k + 1);
        value = value * 10 + (Peek(k) - '0');
        if (value > 255) return Fail(k);
        ++k;
      }
    }
    if (Peek(k) == '.') {
      ++k;
      while (IsDigit(Peek(k))) ++k;
      return Fail(k);
    }
    *i = k;
    return true;
  }

  // Up to eight groups of one to four hex digits, at most one "::" for a
  // run of zero groups, the last two groups perhaps as a dotted quad. A
  // colon that ends the address too early is refused where it stands.
  bool ReadIpv6(std::size_t* i) {
    std::size_t k = *i;
    // Groups written out so far, without those "::" stands for: eight are needed without it, at
    // most seven are allowed with it.
    int pieces = 0;
    bool elided = false;
    if (Peek(k) == ':') {
      // When the text ends after one colon, a second could still have followed, so the end is
      // reported and not the colon.
      if (Peek(k + 1) != ':') return Fail(AtEnd(k + 1) ? k + 1 : k);
      elided = true;
      k += 2;
      if (Peek(k) == ']') {
        *i = k;
        return true;
      }
    }
    for (;;) {
      const std::size_t groupStart = k;
      int digits = 0;
      bool decimal = true;
      while (IsHex(Peek(k)) && digits < 4) {
        decimal = decimal && IsDigit(Peek(k));
        ++k;
        ++digits;
      }
      if (digits == 0) return Fail(k);
      if (Peek(k) == '.') {
        // The quad stands for two groups: six go before it without "::", at most five with it, as
        // 5 + 2 and one elided group make 8. The digits just read are its first octet, hence the
        // step back to `groupStart`.
        if (!decimal || digits == 4 || (elided ? pieces > 5 : pieces != 6)) return Fail(k);
        k = groupStart;
        if (!ReadIpv4(&k)) return false;
        break;
      }
      // The loop above stops after four digits, so a hex digit here is a fifth.
      if (IsHex(Peek(k))) return Fail(k);
      ++pieces;
      if (Peek(k) == ']') {
        // "::" stands for one zero group at least.
        if (elided ? pieces > 7 : pieces != 8) return Fail(k);
        break;
      }
      if (Peek(k) != ':') return Fail(k);
      if (Peek(k + 1) == ':') {
        // Seven groups may still be followed by a first "::", which then stands for the eighth.
        if (pieces >= (elided ? 7 : 8)) return Fail(k);
        if (elided) return Fail(k + 1);
        elided = true;
        k += 2;
        if (Peek(k) == ']') break;
        continue;
      }
      if (pieces >= (elided ? 7 : 8) || Peek(k + 1) == ']') return Fail(k);
      ++k;
    }
    *i = k;
    return true;
  }

  std::string_view text_;
  std::size_t furthest_ = 0;
};

// In a host a decoded letter is folded too: "%41" gives "a" there and "A" elsewhere. "%2f" stays
// encoded, as "%2f" in a host and "%2F" elsewhere.
void AppendNormalPercent(std::string* out, char high, char low, bool lowerCase) {
  const char decoded = static_cast<char>(HexValue(high) * 16 + HexValue(low));
  if (IsUnreserved(decoded)) {
    out->push_back(lowerCase && decoded >= 'A' && decoded <= 'Z'
                       ? static_cast<char>(decoded - 'A' + 'a')
                       : decoded);
    return;
  }
  const auto fold = [lowerCase](char c) {
    if (lowerCase && c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
    if (!lowerCase && c >= 'a' && c <= 'f') return static_cast<char>(c - 'a' + 'A');
    return c;
  };
  out->push_back('%');
  out->push_back(fold(high));
  out->push_back(fold(low));
}

// Percent-encodings of unreserved characters decoded, the others in upper
// case (or, for a host, everything in lower case).
std::string NormalPercent(std::string_view text, bool lowerCase) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoded output is not scanned again: in "%2541" the "%25" is kept and "41" is plain text, so
    // the whole stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      AppendNormalPercent(&out, text[i + 1], text[i + 2], lowerCase);
      i += 2;
    } else {
      const char c = text[i];
      out.push_back(lowerCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IPv6 literal in its long form: eight groups of four lower-case hex
// digits, a trailing dotted quad written as two of them.
std::string LongIpv6(std::string_view literal) {
  // Starts as zeros, and what neither copy below fills is the run "::" stood for. "1::2" puts 1 in
  // `head` and 2 in `tail`, giving "0001:0000:0000:0000:0000:0000:0000:0002".
  std::array<uint16_t, 8> pieces{};
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  std::vector<uint16_t>* into = &head;
  std::size_t k = 0;
  while (k < literal.size()) {
    if (literal[k] == ':') {
      if (k + 1 < literal.size() && literal[k + 1] == ':') {
        into = &tail;
        k += 2;
      } else {
        ++k;
      }
      continue;
    }
    std::size_t end = k;
    while (end < literal.size() && literal[end] != ':') ++end;
    const std::string_view group = literal.substr(k, end - k);
    if (group.find('.') != std::string_view::npos) {
      uint32_t address = 0;
      std::size_t p = 0;
      for (int octet = 0; octet < 4; ++octet) {
        uint32_t value = 0;
        while (p < group.size() && group[p] != '.') value = value * 10 + (group[p++] - '0');
        ++p;
        address = (address << 8) | value;
      }
      into->push_back(static_cast<uint16_t>(address >> 16));
      into->push_back(static_cast<uint16_t>(address & 0xFFFF));
    } else {
      uint16_t value = 0;
      for (char c : group) value = static_cast<uint16_t>(value * 16 + HexValue(c));
      into->push_back(value);
    }
    k = end;
  }
  // These copies check no bounds. They rely on ReadIpv6 letting through eight groups at most, a
  // quad counted as two.
  std::copy(head.begin(), head.end(), pieces.begin());
  std::copy(tail.begin(), tail.end(), pieces.end() - static_cast<std::ptrdiff_t>(tail.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back(':');
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(pieces[i] >> shift) & 0xF]);
  }
  return out;
}

std::string NormalHost(std::string_view host) {
  if (host.empty() || host[0] != '[') return NormalPercent(host, true);
  // The parser has matched the closing bracket, so one character can be cut from each end.
  const std::string_view inner = host.substr(1, host.size() - 2);
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) return "[" + LowerCase(inner) + "]";
  return "[" + LongIpv6(inner) + "]";
}

// Dot segments removed from a path already decoded. `keepLeading` holds a
// reference that is resolved later (no scheme, and not a rooted path of its
// own): a ".." that would climb past its start stays, as does a "." before
// a first segment with a colon, which would otherwise read as a scheme.
std::string WithoutDotSegments(const std::string& path, bool rooted, bool keepLeading) {
  std::vector<std::string> segments;
  // The leading "/" is no segment of its own and is put back at the end. "/" alone is one empty
  // segment and comes out unchanged.
  std::size_t start = rooted ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    const std::string& segment = segments[i];
    if (segment == ".") {
      if (keepLeading && out.empty() && !last && segments[i + 1].find(':') != std::string::npos) {
        out.push_back(segment);
      } else if (last) {
        // The empty segment keeps the trailing slash: "/a/." gives "/a/".
        out.emplace_back();
      }
      continue;
    }
    if (segment == "..") {
      // A ".." that was kept cannot be stepped back over, so "../.." keeps both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        if (last) out.emplace_back();
      } else if (keepLeading) {
        out.push_back(segment);
      } else if (last) {
        // Nothing is left to climb out of, so the ".." is dropped: "/../a" gives "/a".
        out.emplace_back();
      }
      continue;
    }
    // Empty segments are kept as well: "/a//b" is unchanged.
    out.push_back(segment);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result += out[i];
  }
  return result;
}

}  // namespace

// *out is reset first, so an object can be used again. *errorOffset is written on failure only.
bool ParseUriReference(std::string_view text, Components* out, std::size_t* errorOffset) {
  Reader reader(text);
  *out = Components{};
  if (reader.Read(out)) return true;
  *errorOffset = reader.ErrorOffset();
  return false;
}

// The flags decide on the delimiters, not whether a part is empty. The result may read back
// differently: a path "//a" without an authority looks like one, which is why NormaliseOnce in
// Uri.cpp parses it again.
std::string Compose(const Components& parts) {
  std::string text;
  if (parts.hasScheme) {
    text += parts.scheme;
    text += ':';
  }
  if (parts.hasAuthority) {
    text += "//";
    if (parts.hasUserInfo) {
      text += parts.userInfo;
      text += '@';
    }
    text += parts.host;
    if (parts.hasPort) {
      text += ':';
      text += parts.port;
    }
  }
  text += parts.path;
  if (parts.hasQuery) {
    text += '?';
    text += parts.query;
  }
  if (parts.hasFragment) {
    text += '#';
    text += parts.fragment;
  }
  return text;
}

std::string NormaliseSyntax(const Components& parts) {
  const std::string scheme = LowerCase(parts.scheme);
  const std::string userInfo = NormalPercent(parts.userInfo, false);
  const std::string host = NormalHost(parts.host);
  const bool rooted = !parts.path.empty() && parts.path[0] == '/';
  // Without a scheme, "../a" and "//h/../a" keep their "..", while "/../a" becomes "/a".
  const bool keepLeading = !parts.hasScheme && (parts.hasAuthority || !rooted);
  // Decoding has to come first so that an encoded dot segment is seen: "/a/%2E%2E/b" gives "/b".
  const std::string path = parts.path.empty() ? std::string()
                                              : WithoutDotSegments(NormalPercent(parts.path, false),
                                                                   rooted, keepLeading);
  const std::string query = NormalPercent(parts.query, false);
  const std::string fragment = NormalPercent(parts.fragment, false);
  // The copy carries over the flags and the port. The other views are pointed at the local strings
  // above, so Compose has to run before these go out of scope.
  Components normal = parts;
  normal.scheme = scheme;
  normal.userInfo = userInfo;
  normal.host = host;
  normal.path = path;
  normal.query = query;
  normal.fragment = fragment;
  return Compose(normal);
}

}  // namespace CP::UriGrammar
