#include <ostrel/CapabilityServicersManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

using Corvane::Ostrel::Capabilities::ICapabilityService;
using Corvane::Ostrel::PGM::CapabilityServicersManager;

constexpr char kSource[] = "CapabilityServicersManager";
constexpr char kAlreadyInitialized[] = "Capability servicers already initialized";
constexpr char kAlreadyFinalized[] = "Capability servicers already finalized";

// A servicer that records every call it receives into a shared journal.
class FakeServicer : public ICapabilityService {
 public:
  FakeServicer(std::string name, std::vector<std::string>* journal, int initResult = 0,
               int finalResult = 0)
      : name_(std::move(name)),
        journal_(journal),
        initResult_(initResult),
        finalResult_(finalResult) {}
  ~FakeServicer() override { journal_->push_back("destroy " + name_); }

  int Initialize(const std::shared_ptr<zmq::context_t>& context) override {
    // The entry is written before a possible throw, so a failed call still shows in the journal.
    journal_->push_back("initialize " + name_);
    // Only the address is kept, for comparison; the fake takes no share in the context's
    // ownership.
    lastContext = context.get();
    if (throwOnInitialize) throw std::runtime_error("initialize failed");
    return initResult_;
  }
  int Finalize() override {
    journal_->push_back("finalize " + name_);
    if (throwOnFinalize) throw std::runtime_error("finalize failed");
    return finalResult_;
  }
  // No expected journal holds a "version" entry, so the exact comparisons also show that the
  // registry does not make this call.
  unsigned int GetInterfaceVersion(unsigned int) override {
    journal_->push_back("version " + name_);
    return 0;
  }

  // The switches are public because tests flip them through a raw pointer after the registry has
  // taken ownership.
  bool throwOnInitialize = false;
  bool throwOnFinalize = false;
  const zmq::context_t* lastContext = nullptr;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  int initResult_;
  int finalResult_;
};

class RegistryTest : public testing::Test {
 protected:
  std::unique_ptr<FakeServicer> Make(const std::string& name, int initResult = 0,
                                     int finalResult = 0) {
    return std::make_unique<FakeServicer>(name, &journal, initResult, finalResult);
  }
  // Hands out the entries and leaves the journal empty, so each check sees only the calls since
  // the last one. Calling it without using the result discards setup noise.
  std::vector<std::string> TakeJournal() { return std::exchange(journal, {}); }

  // Keys are only compared, so addresses of this array serve; they ascend
  // with the index.
  const char keys[4] = {};
  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
  std::vector<std::string> journal;
  ostrel_test::LogCapture log;
};

using Journal = std::vector<std::string>;

// The journal with its entries after the first `ordered` sorted: the order
// in which the servicers are destroyed is not defined.
Journal Sorted(Journal journal, size_t ordered) {
  // The min keeps the start inside the range when the journal is shorter than expected, so the
  // comparison fails cleanly instead of the sort running past the end.
  std::sort(journal.begin() + std::min(ordered, journal.size()), journal.end());
  return journal;
}

TEST_F(RegistryTest, EmptyRegistryWalksBothStatesAndLogsRepeats) {
  {
    CapabilityServicersManager registry;
    EXPECT_EQ(registry.InitializeCapabilityServicers(context), 0);
    EXPECT_EQ(log.Count(google::GLOG_INFO, kSource, kAlreadyInitialized), 0u);
    // A repeated call is not an error: it returns 0 and only leaves the log line.
    EXPECT_EQ(registry.InitializeCapabilityServicers(context), 0);
    EXPECT_EQ(log.Count(google::GLOG_INFO, kSource, kAlreadyInitialized), 1u);
    EXPECT_EQ(registry.FinalizeCapabilityServicers(), 0);
    EXPECT_EQ(log.Count(google::GLOG_INFO, kSource, kAlreadyFinalized), 0u);
    EXPECT_EQ(registry.FinalizeCapabilityServicers(), 0);
    EXPECT_EQ(log.Count(google::GLOG_INFO, kSource, kAlreadyFinalized), 1u);
  }
  // The destructor of a finalized registry logs the line once more.
  EXPECT_EQ(log.Count(google::GLOG_INFO, kSource, kAlreadyFinalized), 2u);
}

TEST_F(RegistryTest, CallsEveryServicerInKeyOrderAndSumsResults) {
  CapabilityServicersManager registry;
  // Added in descending key order; called in ascending key order.
  registry.AddCapabilityServicer(&keys[2], Make("c", -1, -1));
  registry.AddCapabilityServicer(&keys[0], Make("a", 0, 0));
  registry.AddCapabilityServicer(&keys[1], Make("b", -1, 0));

  // Failures do not stop the walk, they add up: 0 + -1 + -1 = -2. The finalize results below give
  // 0 + 0 + -1 = -1.
  EXPECT_EQ(registry.InitializeCapabilityServicers(context), -2);
  EXPECT_EQ(TakeJournal(), (Journal{"initialize a", "initialize b", "initialize c"}));
  // Initialized despite the failures: a second call only logs.
  EXPECT_EQ(registry.InitializeCapabilityServicers(context), 0);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kSource, kAlreadyInitialized));
  EXPECT_TRUE(TakeJournal().empty());

  EXPECT_EQ(registry.FinalizeCapabilityServicers(), -1);
  EXPECT_EQ(TakeJournal(), (Journal{"finalize a", "finalize b", "finalize c"}));

  // The servicers stay; the registry can be initialized again.
  EXPECT_EQ(registry.InitializeCapabilityServicers(context), -2);
  EXPECT_EQ(TakeJournal().size(), 3u);
}

TEST_F(RegistryTest, PassesTheSharedContextToEachServicer) {
  CapabilityServicersManager registry;
  auto servicer = Make("a");
  // The raw pointer is taken before the move and stays valid while the registry holds the
  // servicer.
  FakeServicer* seen = servicer.get();
  registry.AddCapabilityServicer(&keys[0], std::move(servicer));
  registry.InitializeCapabilityServicers(context);
  EXPECT_EQ(seen->lastContext, context.get());
}

TEST_F(RegistryTest, SumWrapsAroundLikeTwosComplement) {
  CapabilityServicersManager registry;
  // INT_MAX + 1 must come out as INT_MIN, and INT_MIN + -1 as INT_MAX. Overflow of a signed int is
  // undefined in C++, so the registry cannot rely on a plain int addition here.
  registry.AddCapabilityServicer(&keys[0], Make("a", INT_MAX, INT_MIN));
  registry.AddCapabilityServicer(&keys[1], Make("b", 1, -1));
  EXPECT_EQ(registry.InitializeCapabilityServicers(context), INT_MIN);
  EXPECT_EQ(registry.FinalizeCapabilityServicers(), INT_MAX);
}

TEST_F(RegistryTest, ReplacementAndRemovalDestroyWithoutFinalize) {
  CapabilityServicersManager registry;
  registry.AddCapabilityServicer(&keys[0], Make("first"));
  registry.InitializeCapabilityServicers(context);
  TakeJournal();

  // Neither side of the swap gets a lifecycle call: "first" is destroyed without being finalized,
  // and "second" is not initialized although the registry is running.
  registry.AddCapabilityServicer(&keys[0], Make("second"));
  EXPECT_EQ(TakeJournal(), Journal{"destroy first"});

  registry.RemoveCapabilityServicer(&keys[3]);  // never added
  EXPECT_TRUE(TakeJournal().empty());

  registry.RemoveCapabilityServicer(&keys[0]);
  EXPECT_EQ(TakeJournal(), Journal{"destroy second"});

  // The registry is still in the initialized state but empty, so the walk has nothing to call and
  // sums to 0.
  EXPECT_EQ(registry.FinalizeCapabilityServicers(), 0);
  EXPECT_TRUE(TakeJournal().empty());
}

TEST_F(RegistryTest, ServicerAddedAfterInitializationIsFinalizedNotInitialized) {
  CapabilityServicersManager registry;
  registry.AddCapabilityServicer(&keys[1], Make("early"));
  registry.InitializeCapabilityServicers(context);
  // The lower key puts "late" ahead of "early" in the finalize walk: the order follows the keys,
  // not the time of adding. A late servicer must therefore cope with Finalize without a preceding
  // Initialize, unless InitializeServicers is called for it.
  registry.AddCapabilityServicer(&keys[0], Make("late"));
  EXPECT_EQ(TakeJournal(), Journal{"initialize early"});

  registry.FinalizeCapabilityServicers();
  EXPECT_EQ(TakeJournal(), (Journal{"finalize late", "finalize early"}));
}

TEST_F(RegistryTest, StartsAndStopsChosenServicersOnlyWhileInitialized) {
  CapabilityServicersManager registry;
  registry.AddCapabilityServicer(&keys[0], Make("early"));
  // Before the registry runs, nothing is started or stopped on its own.
  EXPECT_EQ(registry.InitializeServicers({&keys[0]}), 0);
  EXPECT_EQ(registry.FinalizeServicers({&keys[0]}), 0);
  EXPECT_TRUE(TakeJournal().empty());

  registry.InitializeCapabilityServicers(context);
  TakeJournal();
  auto late = Make("late", 3, 5);
  FakeServicer* lateServicer = late.get();
  registry.AddCapabilityServicer(&keys[2], std::move(late));
  // Keys lists what is held in ascending order; the gap at index 1 is used below as a key that is
  // not held.
  EXPECT_EQ(registry.Keys(), (std::vector<const void*>{&keys[0], &keys[2]}));
  EXPECT_EQ(registry.Find(&keys[2]), lateServicer);
  EXPECT_EQ(registry.Find(&keys[1]), nullptr);

  // A key that is not held is skipped; the context is the running one.
  EXPECT_EQ(registry.InitializeServicers({&keys[2], &keys[1]}), 3);
  EXPECT_EQ(lateServicer->lastContext, context.get());
  lateServicer->throwOnFinalize = true;
  // The exception is caught and counts as -1, in place of the 5 that "late" would have returned.
  // This differs from InitializeCapabilityServicers, which lets an exception through to its
  // caller.
  EXPECT_EQ(registry.FinalizeServicers({&keys[2]}), -1);
  EXPECT_EQ(TakeJournal(), (Journal{"initialize late", "finalize late"}));
  EXPECT_EQ(log.Texts(kSource, google::GLOG_ERROR),
            std::vector<std::string>{"Finalizing a capability servicer failed: finalize failed"});
  // The registry is still initialized, so its destructor will finalize "late" again; that last
  // call should not throw.
  lateServicer->throwOnFinalize = false;
}

TEST_F(RegistryTest, RefusesANullServicer) {
  CapabilityServicersManager registry;
  registry.AddCapabilityServicer(&keys[0], Make("kept"));
  // A null neither replaces nor removes the servicer already under the key, and under a free key
  // it adds nothing. Otherwise the journal would show "destroy kept", or the walks below would
  // meet a null pointer.
  registry.AddCapabilityServicer(&keys[0], nullptr);
  registry.AddCapabilityServicer(&keys[1], nullptr);
  EXPECT_TRUE(TakeJournal().empty());

  EXPECT_EQ(registry.InitializeCapabilityServicers(context), 0);
  EXPECT_EQ(registry.FinalizeCapabilityServicers(), 0);
  EXPECT_EQ(TakeJournal(), (Journal{"initialize kept", "finalize kept"}));
}

TEST_F(RegistryTest, DestructorFinalizesThenDestroys) {
  {
    CapabilityServicersManager registry;
    registry.AddCapabilityServicer(&keys[0], Make("a"));
    registry.AddCapabilityServicer(&keys[1], Make("b"));
    registry.InitializeCapabilityServicers(context);
    TakeJournal();
  }
  EXPECT_EQ(Sorted(TakeJournal(), 2),
            (Journal{"finalize a", "finalize b", "destroy a", "destroy b"}));
  EXPECT_FALSE(log.Contains(google::GLOG_INFO, kSource, kAlreadyFinalized));
}

TEST_F(RegistryTest, DestructorOfNeverInitializedRegistryOnlyDestroys) {
  {
    CapabilityServicersManager registry;
    registry.AddCapabilityServicer(&keys[0], Make("a"));
  }
  EXPECT_EQ(TakeJournal(), Journal{"destroy a"});
  // A new registry counts as finalized, so the destructor's finalize call only logs and "a" gets
  // no Finalize without having been initialized.
  EXPECT_EQ(log.Count(google::GLOG_INFO, kSource, kAlreadyFinalized), 1u);
}

TEST_F(RegistryTest, ExceptionFromInitializeStopsTheWalkAndKeepsTheState) {
  CapabilityServicersManager registry;
  auto failing = Make("a");
  failing->throwOnInitialize = true;
  FakeServicer* a = failing.get();
  registry.AddCapabilityServicer(&keys[0], std::move(failing));
  registry.AddCapabilityServicer(&keys[1], Make("b"));

  // The exception reaches the caller and "b" is not called. Since the state changes only after a
  // complete walk, a retry starts over and initializes "a" a second time.
  EXPECT_THROW(registry.InitializeCapabilityServicers(context), std::runtime_error);
  EXPECT_EQ(TakeJournal(), Journal{"initialize a"});

  // Still finalized: finalizing only logs, initializing walks again.
  EXPECT_EQ(registry.FinalizeCapabilityServicers(), 0);
  EXPECT_TRUE(log.Contains(google::GLOG_INFO, kSource, kAlreadyFinalized));
  a->throwOnInitialize = false;
  EXPECT_EQ(registry.InitializeCapabilityServicers(context), 0);
  EXPECT_EQ(TakeJournal(), (Journal{"initialize a", "initialize b"}));
}

TEST_F(RegistryTest, DestructorSurvivesAThrowingFinalize) {
  {
    CapabilityServicersManager registry;
    auto failing = Make("a");
    failing->throwOnFinalize = true;
    registry.AddCapabilityServicer(&keys[0], std::move(failing));
    registry.AddCapabilityServicer(&keys[1], Make("b"));
    registry.InitializeCapabilityServicers(context);
    TakeJournal();
  }
  // The throw ends the walk, so "b" is destroyed without being finalized. The destructor has to
  // catch the exception, because one leaving a destructor would normally terminate the process.
  EXPECT_EQ(Sorted(TakeJournal(), 1), (Journal{"finalize a", "destroy a", "destroy b"}));
  EXPECT_TRUE(log.Contains(google::GLOG_ERROR, kSource,
                           "Finalizing capability servicers failed: finalize failed"));
}

}  // namespace
