#include "tests/activity/ActivityMonitorFixture.h"

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <set>

#include "tests/common/StoreLockHolder.h"
#include "tests/common/StoreTestSupport.h"

namespace activity_test {
namespace {

TEST_F(ActivityMonitorTest, LastActiveTimeIsEpochUntilTheFirstActivity) {
  EXPECT_EQ(monitor_->GetLastActiveTime(), Clock::time_point{});
  Sync();  // a frame of another type is no activity
  EXPECT_EQ(monitor_->GetLastActiveTime(), Clock::time_point{});

  const Clock::time_point before = Clock::now();
  Send(Activity("agent", "svc/any", 0, false));
  Sync();
  EXPECT_TRUE(TimeMovedSince(before));
}

struct NoteCase {
  const char* label;
  uint16_t kind;
  std::string source;
  std::string destination;
  bool flag;
  bool timeMoves;
  std::vector<std::wstring> trackedAfter;
  EndpointUsage trackedUsage;  // of "svc/tracked", when still tracked
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.label; }

class ActivityNoteTest : public ActivityMonitorTest,
                         public ::testing::WithParamInterface<NoteCase> {};

INSTANTIATE_TEST_SUITE_P(
    Notes, ActivityNoteTest,
    ::testing::Values(
        NoteCase{
            "RequestToTrackedCounts", 2, "agent", "svc/tracked", false, true, kInitial, {1, 1}},
        NoteCase{
            "WampOpenToTrackedCounts", 3, "agent", "svc/tracked", false, true, kInitial, {1, 1}},
        NoteCase{"RequestCountsByDestinationNotSource",
                 2,
                 "svc/tracked",
                 "svc/other",
                 false,
                 true,
                 kInitial,
                 {0, 0}},
        NoteCase{"RequestToExcludedCountsNothing",
                 2,
                 "agent",
                 "loopback/echo",
                 false,
                 true,
                 kInitial,
                 {0, 0}},
        NoteCase{"RequestToUntrackedTracksNothing",
                 2,
                 "agent",
                 "svc/new",
                 false,
                 true,
                 kInitial,
                 {0, 0}},
        NoteCase{
            "PlainActivityCountsNothing", 0, "agent", "svc/tracked", false, true, kInitial, {0, 0}},
        NoteCase{
            "UnknownKindIsPlainActivity", 7, "agent", "svc/tracked", true, true, kInitial, {0, 0}},
        NoteCase{"RegistrationTracksSource",
                 1,
                 "svc/new",
                 "svc/dst",
                 true,
                 false,
                 {L"svc/tracked", L"loopback/echo", L"svc/new"},
                 {0, 0}},
        NoteCase{"RegistrationOfTrackedChangesNothing",
                 1,
                 "svc/tracked",
                 "x",
                 true,
                 false,
                 kInitial,
                 {0, 0}},
        NoteCase{"UnregistrationRemoves",
                 1,
                 "svc/tracked",
                 "x",
                 false,
                 false,
                 {L"loopback/echo"},
                 {0, 0}},
        NoteCase{"UnregistrationOfUntrackedChangesNothing",
                 1,
                 "svc/new",
                 "x",
                 false,
                 false,
                 kInitial,
                 {0, 0}},
        NoteCase{"ExcludedIsNeverRemoved", 1, "loopback/echo", "x", false, false, kInitial, {0, 0}},
        NoteCase{"ExcludedIsNeverAdded", 1, "chaos/mayhem", "x", true, false, kInitial, {0, 0}},
        NoteCase{"ExclusionIsCaseSensitive",
                 1,
                 "Loopback/Echo",
                 "x",
                 true,
                 false,
                 {L"svc/tracked", L"loopback/echo", L"Loopback/Echo"},
                 {0, 0}},
        // Each byte becomes one unit, taken as a signed char: 0xC3 is -61.
        NoteCase{"NamesAreWidenedByteByByte",
                 1,
                 "caf\xC3\xA9/x",
                 "x",
                 true,
                 false,
                 {L"svc/tracked", L"loopback/echo",
                  std::wstring(L"caf") + wchar_t(-61) + wchar_t(-87) + L"/x"},
                 {0, 0}}),
    [](const ::testing::TestParamInfo<NoteCase>& info) { return info.param.label; });

TEST_P(ActivityNoteTest, UpdatesTimeAndStore) {
  const NoteCase& c = GetParam();
  const Clock::time_point before = Clock::now();
  Send(Activity(c.source, c.destination, c.kind, c.flag));
  Sync();

  if (c.timeMoves) {
    EXPECT_TRUE(TimeMovedSince(before));
  } else {
    EXPECT_EQ(monitor_->GetLastActiveTime(), Clock::time_point{});
  }
  EXPECT_EQ(Tracked(), c.trackedAfter);
  EndpointUsage usage;
  if (DevKeyReader::GetEndpointUsage(L"svc/tracked", &usage) == DevKeyReader::kStatusDone) {
    EXPECT_EQ(usage.today, c.trackedUsage.today);
    EXPECT_EQ(usage.total, c.trackedUsage.total);
  }
  const EndpointUsage excluded = UsageOf(L"loopback/echo");
  EXPECT_EQ(excluded.total, 0);
  EXPECT_TRUE(cap_.Texts("common\\DevKeyReader", google::GLOG_ERROR).empty());
}

TEST_F(ActivityMonitorTest, EveryExcludedCapabilityIsKeptOutOfTheStore) {
  const std::vector<std::string> excluded = ActivityMonitor::GetExcludedCapabilities();
  EXPECT_EQ(excluded.size(), 19u);
  EXPECT_EQ(std::set<std::string>(excluded.begin(), excluded.end()).size(), excluded.size());
  // The test capabilities by name, in their fixed order: a misspelt one would
  // be tracked and counted like a real capability.
  EXPECT_EQ(excluded, (std::vector<std::string>{
                          "rogue/test", "chaos/mayhem", "loopback/echo", "loopback/reverse",
                          "loopback/benchmark", "loopback/registration", "loopback/wait",
                          "loopback/setthreadpoolsize", "loopback/rogueauthendpoint",
                          "loopback/testrogueecho", "loopback/authalways", "loopback/dllversion",
                          "thirdparty/echo", "loopbackclone/setthreadpoolsize",
                          "loopbackclone/wait", "loopbackclone/echo", "auth/loopbackclone",
                          "loopbackclone/register", "loopbackclone/unregister"}));

  for (const std::string& name : excluded) Send(Activity(name, name, 1, true));
  Send(Activity("svc/real", "x", 1, true));
  Sync();
  std::vector<std::wstring> expected = kInitial;
  expected.push_back(L"svc/real");
  EXPECT_EQ(Tracked(), expected);

  // Even when tracked by someone else, they are neither counted nor removed.
  for (const std::string& name : excluded) {
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(Wide(name)), DevKeyReader::kStatusDone);
    if (name != "loopback/echo") expected.push_back(Wide(name));
  }
  for (const std::string& name : excluded) {
    Send(Activity("agent", name, 2, false));
    Send(Activity("agent", name, 3, false));
    Send(Activity(name, name, 1, false));
  }
  Sync();
  EXPECT_EQ(Tracked(), expected);
  for (const std::string& name : excluded) EXPECT_EQ(UsageOf(Wide(name)).total, 0) << name;
}

TEST_F(ActivityMonitorTest, CountsAccumulateDailyAndTotal) {
  for (int i = 0; i < 5; ++i) Send(Activity("agent", "svc/tracked", i % 2 ? 2 : 3, false));
  Sync();
  const EndpointUsage usage = UsageOf(L"svc/tracked");
  EXPECT_EQ(usage.today, 5);
  EXPECT_EQ(usage.total, 5);
}

// An agent notes a registration and the requests to the name on two threads,
// and the name is served before the registration's note is sent, so a first
// request's note can come first, even in a batch of its own: it still counts.
// Another name's registration does not take it.
TEST_F(ActivityMonitorTest, AUseNotedBeforeItsRegistrationCountsOnceTheNameIsTracked) {
  Send(Activity("agent", "svc/early", 2, false));
  Send(Activity("agent", "svc/early", 3, false));
  Send(Activity("agent", "svc/lone", 2, false));
  Handled();
  EXPECT_EQ(Shown("svc/early").total, -1);  // not tracked yet
  Send(Activity("svc/early", "svc/dst", 1, true));
  Send(Activity("svc/other", "svc/dst", 1, true));
  Send(Activity("agent", "svc/early", 2, false));
  Sync();
  EXPECT_EQ(UsageOf(L"svc/early").today, 3);
  EXPECT_EQ(UsageOf(L"svc/early").total, 3);
  EXPECT_EQ(Shown("svc/early").total, 3);
  EXPECT_EQ(UsageOf(L"svc/other").total, 0);
  EXPECT_EQ(Shown("svc/lone").total, -1);
  EXPECT_EQ(monitor_->GetPendingNotes(), 0);
}

// Two registrants' notes come over different sockets, in no fixed order
// between them: the withdrawal by one servicer can arrive after the note of
// the servicer that registered the name next. The host's query says whether
// the name is registered when a withdrawal is handled; while it is, the
// withdrawal changes nothing.
TEST_F(ActivityMonitorTest, AWithdrawalOfANameRegisteredNowChangesNothing) {
  std::atomic<bool> registered{true};
  monitor_->SetRegisteredQuery(
      [&](const std::string& endpoint) { return endpoint == "svc/tracked" && registered; });
  Send(Activity("svc/tracked", "x", 1, true));   // the new registrant's
  Send(Activity("svc/tracked", "x", 1, false));  // the old one's, overtaken
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  EXPECT_EQ(Tracked(), kInitial);
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 1);
  // Once nothing holds the name, its withdrawal untracks it.
  registered = false;
  Send(Activity("svc/tracked", "x", 1, false));
  Sync();
  EXPECT_EQ(Tracked(), std::vector<std::wstring>{L"loopback/echo"});
  monitor_->SetRegisteredQuery(nullptr);
}

TEST_F(ActivityMonitorTest, WithAnalyticsOffOnlyTheTimeMoves) {
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(true), DevKeyReader::kStatusDone);
  const Clock::time_point before = Clock::now();
  Send(Activity("svc/new", "x", 1, true));
  Sync();
  EXPECT_TRUE(TimeMovedSince(before));
  Send(Activity("svc/tracked", "x", 1, false));
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  EXPECT_EQ(Tracked(), kInitial);
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 0);

  // A change of the switch takes effect for the next message.
  ASSERT_EQ(DevKeyReader::SetDisableAnalytics(false), DevKeyReader::kStatusDone);
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 1);
}

TEST_F(ActivityMonitorTest, MalformedMessagesAreDroppedAndTheLoopGoesOn) {
  const Bytes request = Activity("agent", "svc/tracked", 2, false);
  const Bytes registration = Activity("svc/new", "x", 1, true);
  Bytes badFlag = registration;
  badFlag.back() = 2;
  Bytes longDestination = request;
  longDestination[1] = 0xFF;  // destination length beyond the message
  const struct {
    const char* label;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "buffer too small"},
      {"type only", {21}, "buffer too small"},
      {"half a header", {21, 0, 0, 0}, "buffer too small"},
      {"addresses beyond the end", longDestination, "buffer too small"},
      {"kind cut short", Bytes(request.begin(), request.end() - 2), "buffer too small"},
      {"registration without flag", Bytes(registration.begin(), registration.end() - 1),
       "buffer too small"},
      {"flag above 1", badFlag, "invalid state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cap_.Clear();
    syncs_ = 0;
    Send(c.bytes);
    Sync();
    EXPECT_EQ(cap_.Texts(kSource, google::GLOG_ERROR),
              (std::vector<std::string>{"Dropped malformed activity message of " +
                                            std::to_string(c.bytes.size()) + " bytes: " + c.error,
                                        kInvalidData}));
  }
  EXPECT_EQ(monitor_->GetLastActiveTime(), Clock::time_point{});
  EXPECT_EQ(Tracked(), kInitial);
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 0);

  // A request needs no flag byte, and the loop still counts.
  Send(Bytes(request.begin(), request.end() - 1));
  Send(request);
  Sync();
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 2);
}

TEST_F(ActivityMonitorTest, FailingStoreIsLoggedAndTheLoopGoesOn) {
  // A path below a regular file: the store can be neither opened nor created.
  std::ofstream(dir_.File("file")) << "not a directory";
  DevKeyReader::SetDatabasePath(dir_.File("file/registry.db"));
  const Clock::time_point before = Clock::now();
  Send(Activity("agent", "svc/tracked", 2, false));
  Send(Activity("svc/new", "x", 1, true));
  Sync();
  const std::vector<std::string> errors = cap_.Texts(kSource, google::GLOG_ERROR);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Settings store call ReadDisableAnalytics failed for endpoint svc/tracked"),
            errors.end());
  EXPECT_TRUE(TimeMovedSince(before));

  DevKeyReader::SetDatabasePath("");
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 1);
  EXPECT_EQ(Tracked(), kInitial);
}

TEST_F(ActivityMonitorTest, SecondInitializeKeepsTheFirstInstance) {
  ActivityMonitor::Initialize(context_);
  EXPECT_EQ(ActivityMonitor::GetInstance(), monitor_);

  // Not even a new context makes a second monitor: its endpoint stays free.
  auto other = std::make_shared<zmq::context_t>();
  ActivityMonitor::Initialize(other);
  EXPECT_EQ(ActivityMonitor::GetInstance(), monitor_);
  zmq::socket_t probe(*other, zmq::socket_type::pull);
  probe.set(zmq::sockopt::linger, 0);
  EXPECT_NO_THROW(
      probe.bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint)));
  probe.close();
  other->close();

  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 1);
}

// Another process holds the database's write lock for longer than the busy
// time-out while notes arrive: the monitor keeps them in memory, shows them
// at once, warns once, writes every one exactly once when the lock goes, and
// says so once.
TEST_F(ActivityMonitorTest, NotesArrivingWhileAnotherProcessHoldsTheLockAreAllCounted) {
  // Records every change of a total, to count the writes.
  ostrel_test::RawDb(DbPath()).Exec(
      "CREATE TABLE total_writes (total INTEGER);"
      "CREATE TRIGGER record_total_write AFTER UPDATE OF total_count ON tracked_endpoints "
      "BEGIN INSERT INTO total_writes VALUES (new.total_count); END;");
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  ostrel_test::StoreLockHolder holder(DbPath());
  ASSERT_TRUE(holder.Locked());

  const auto start = std::chrono::steady_clock::now();
  constexpr auto lockedFor = std::chrono::milliseconds(6000);  // past the 5 s busy time-out
  std::int64_t sent = 1;
  std::chrono::nanoseconds slowestRead{0};
  size_t reads = 0;
  while (std::chrono::steady_clock::now() - start < lockedFor) {
    for (int i = 0; i < 50; ++i, ++sent)
      Send(Activity("agent", "svc/tracked", i % 2 ? 2 : 3, false));
    Send(Activity("svc/late", "x", 1, true));
    Handled();
    const auto readStart = std::chrono::steady_clock::now();
    const EndpointUsage shown = Shown("svc/tracked");
    slowestRead = std::max(slowestRead, std::chrono::steady_clock::now() - readStart);
    ++reads;
    ASSERT_EQ(shown.total, sent);
    ASSERT_EQ(shown.today, sent);
    ASSERT_EQ(Shown("svc/late").total, 0);
  }
  EXPECT_GE(monitor_->GetPendingNotes(), sent - 1);
  // Nothing of it reached the store yet (readers do not wait in WAL mode).
  EXPECT_EQ(ostrel_test::RawDb(DbPath()).Integer(
                "SELECT total_count FROM tracked_endpoints WHERE name = 'svc/tracked'"),
            1);
  const double slowestMs = std::chrono::duration<double, std::milli>(slowestRead).count();
  std::cout << "lock held "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms; " << sent << " notes; " << reads << " reads of the counts, slowest "
            << slowestMs << " ms" << std::endl;
  RecordProperty("slowest_count_read_us", static_cast<int>(slowestMs * 1000));
  // A read that waited for the store would take the 5 s busy time-out;
  // half of it leaves room for a stalled machine.
  EXPECT_LT(slowestMs, 2500.0);

  ASSERT_TRUE(holder.Release());
  ASSERT_TRUE(monitor_->WaitUntilWritten(kWait));
  EXPECT_EQ(monitor_->GetPendingNotes(), 0);
  const EndpointUsage stored = UsageOf(L"svc/tracked");
  EXPECT_EQ(stored.total, sent);
  EXPECT_EQ(stored.today, sent);
  EXPECT_EQ(UsageOf(L"svc/late").total, 0);
  // Everything held went in with one write, after the one before the lock:
  // the attempts that failed left nothing behind.
  ostrel_test::RawDb raw(DbPath());
  EXPECT_EQ(raw.Integer("SELECT count(*) FROM total_writes"), 2);
  EXPECT_EQ(raw.Integer("SELECT max(total) FROM total_writes"), sent);
  EXPECT_EQ(cap_.Count(google::GLOG_WARNING, kSource,
                       "Usage tracking is behind: the settings store " + DbPath() +
                           " cannot be written (database is locked); keeping the activity in "
                           "memory"),
            1u);
  const std::vector<std::string> infos = cap_.Texts(kSource, google::GLOG_INFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].rfind("Usage tracking caught up: ", 0), 0u) << infos[0];
  EXPECT_EQ(cap_.Texts(kSource, google::GLOG_ERROR),
            std::vector<std::string>(syncs_, kInvalidData));
}

// Shutdown writes what the monitor still holds once the store lets it,
// within its bound.
TEST_F(ActivityMonitorTest, ShutdownWritesTheHeldNotes) {
  auto holder = std::make_unique<ostrel_test::StoreLockHolder>(DbPath());
  ASSERT_TRUE(holder->Locked());
  for (int i = 0; i < 40; ++i) Send(Activity("agent", "svc/tracked", 2, false));
  Send(Activity("svc/new", "x", 1, true));
  Handled();
  ASSERT_EQ(monitor_->GetPendingNotes(), 41);

  push_.close();
  context_->close();
  monitor_.reset();
  auto shutdown = std::async(std::launch::async, [] { ActivityMonitor::Shutdown(); });
  ASSERT_TRUE(holder->Release());
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 40);
  EXPECT_EQ(Tracked(), (std::vector<std::wstring>{L"svc/tracked", L"loopback/echo", L"svc/new"}));
  EXPECT_TRUE(cap_.Contains(google::GLOG_INFO, kSource,
                            "Usage tracking caught up: 41 notes written to the settings store"));
}

// When the store stays locked past the bound, Shutdown returns and logs what
// it could not write; nothing is half-written.
TEST_F(ActivityMonitorTest, ShutdownLogsWhatItCouldNotWrite) {
  ostrel_test::StoreLockHolder holder(DbPath());
  ASSERT_TRUE(holder.Locked());
  for (int i = 0; i < 7; ++i) Send(Activity("agent", "svc/tracked", 3, false));
  Send(Activity("loopback/echo", "x", 1, false));  // excluded: nothing to write
  Send(Activity("svc/tracked", "x", 1, false));
  Handled();

  push_.close();
  context_->close();
  monitor_.reset();
  auto shutdown = std::async(std::launch::async, [] { ActivityMonitor::Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready);
  const std::string day = DevKeyReader::CurrentUtcDay();
  EXPECT_EQ(cap_.Texts(kSource, google::GLOG_ERROR),
            (std::vector<std::string>{
                kInvalidData, std::string("ZMQ context terminated: ") + zmq_strerror(ETERM),
                "Usage tracking stopped with 8 notes not written to the settings store: database "
                "is locked",
                "Not written: 7 uses of svc/tracked on " + day,
                "Not written: stop tracking svc/tracked"}));
  ASSERT_TRUE(holder.Release());
  EXPECT_EQ(UsageOf(L"svc/tracked").total, 0);
}

TEST_F(ActivityMonitorTest, ContextTerminationEndsTheThread) {
  Send(Activity("agent", "svc/tracked", 2, false));
  Sync();
  const Clock::time_point last = monitor_->GetLastActiveTime();
  push_.close();

  // Termination completes only once the listen thread has closed its socket.
  auto terminated = std::async(std::launch::async, [this] { context_->close(); });
  ASSERT_EQ(terminated.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(cap_.Contains(google::GLOG_ERROR, kSource,
                            std::string("ZMQ context terminated: ") + zmq_strerror(ETERM)));
  EXPECT_EQ(monitor_->GetLastActiveTime(), last);

  monitor_.reset();
  auto shutdown = std::async(std::launch::async, [] { ActivityMonitor::Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(ActivityMonitor::GetInstance());
}

TEST(ActivityMonitorLifecycle, BindFailureLeavesNoInstance) {
  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t taken(*context, zmq::socket_type::pull);
  taken.set(zmq::sockopt::linger, 0);
  taken.bind(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  try {
    ActivityMonitor::Initialize(context);
    FAIL() << "Initialize bound a taken endpoint";
  } catch (const zmq::error_t& e) {
    EXPECT_EQ(e.num(), EADDRINUSE);
  }
  EXPECT_FALSE(ActivityMonitor::GetInstance());
  taken.close();
  context->close();
}

TEST(ActivityMonitorLifecycle, NoInstanceBeforeInitialize) {
  EXPECT_FALSE(ActivityMonitor::GetInstance());
  ActivityMonitor::Shutdown();  // harmless without an instance
  EXPECT_FALSE(ActivityMonitor::GetInstance());
}

TEST(ExtractBaseAddress, CutsAfterTheSecondSegmentOrAtAQuery) {
  const struct {
    const char* address;
    const char* base;
  } cases[] = {
      {"svc/cap/sub", "svc/cap"}, {"svc/cap?x", "svc/cap"},
      {"svc/cap&y/z", "svc/cap"}, {"svc/cap", "svc/cap"},
      {"svc/", "svc/"},           {"a//b", "a/"},
      {"abc?x=1", "abc"},         {"x&y/z", "x&y/z"},
      {"/a/b", "/a/b"},           {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActivityMonitor::ExtractBaseAddress(c.address), c.base) << c.address;
  }
}

// A drain takes what every sender sent before it, from sockets of their
// own, and writes it: the counts are in the store when it returns, with no
// other wait. Once the listen thread has ended, a drain says it could not.
TEST_F(ActivityMonitorTest, ADrainTakesWhatEverySenderSentBeforeIt) {
  constexpr int kSenders = 3;
  constexpr int kNotes = 200;
  std::vector<zmq::socket_t> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back(*context_, zmq::socket_type::push);
    senders.back().set(zmq::sockopt::linger, 0);
    senders.back().connect(
        Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  }
  const Bytes use = Activity("agent", "svc/tracked", 2, false);
  for (int n = 0; n < kNotes; ++n) {
    for (zmq::socket_t& sender : senders) {
      ASSERT_TRUE(sender.send(zmq::buffer(use), zmq::send_flags::none));
    }
  }
  ASSERT_TRUE(monitor_->Drain(*context_, kWait));
  EXPECT_EQ(UsageOf(L"svc/tracked").total, kSenders * kNotes);
  EXPECT_EQ(Shown("svc/tracked").total, kSenders * kNotes);
  // The wake-up is no note: nothing was logged as malformed.
  EXPECT_TRUE(cap_.Texts(kSource, google::GLOG_ERROR).empty());
  for (zmq::socket_t& sender : senders) sender.close();

  push_.close();
  context_->shutdown();  // ends the listen thread
  EXPECT_FALSE(monitor_->Drain(*context_, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace activity_test
