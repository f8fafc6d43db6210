// The growth runner: refused threads, the thread bound, cancellation,
// progress, shards of a forest and the bootstrap state they start from; and
// the arranging of the rows before it, on threads of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/worker_threads.h"
#include "estimators/forest_model_ops.h"
#include "forest/bootstrap.h"
#include "forest/columns_arrangement.h"
#include "forest/forest_growth.h"
#include "growth/presorted_splitter.h"
#include "growth/training_columns.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/random_forest_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::Bits;
using testing_support::ColumnBits;
using testing_support::ColumnRanks;
using testing_support::ExpectSameTree;
using testing_support::ExpectThrowExactly;
using testing_support::GrownModel;
using testing_support::ProcessThreads;
using testing_support::RowMajor;
using testing_support::TreeOfRecord;

// Random rows of many distinct values and three labels, so trees grow deep.
void RandomData(std::uint32_t seed, std::size_t rows, std::size_t n_features, FeatureMatrix& X, LabelVector& y) {
    // The fixed seed and the plain modulo make the data the same on any standard library, since
    // the outputs of mt19937 are set by the standard. Values and label come from one stream, row
    // by row, so changing n_features also changes the labels and the later rows.
    std::mt19937 rng(seed);
    X.assign(rows, std::vector<double>(n_features));
    y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        // Whole values from 0 to 999, so ties are common on large inputs: 3000 rows hold at least
        // 2000 repeats in each feature.
        for (auto& v : X[i]) v = static_cast<double>(rng() % 1000);
        y[i] = static_cast<std::int32_t>(rng() % 3);
    }
}

// A plan for trees [begin, end) with sample_size draws per tree. The seed set here does not set
// the bootstrap draws: ForestGrowth takes that generator as a separate argument, so a caller
// wanting reproducible trees must pass one made from the same seed and placed at tree `begin`.
ForestGrowthPlan Plan(std::int32_t begin, std::int32_t end, std::int32_t sample_size, std::uint32_t seed) {
    ForestGrowthPlan plan;
    // Below the 3 to 10 features of the data grown with this plan, so a node does not simply get
    // every feature, and a comparison of trees also covers their own generators.
    plan.params.max_features = 2;
    plan.n_classes = 3;
    plan.tree_begin = begin;
    plan.tree_end = end;
    plan.sample_size = sample_size;
    plan.seed = seed;
    return plan;
}

// Starts real threads until `allowed` have started, then refuses like the
// system does; counts the threads still running their work.
struct RefusingStarter {
    int allowed;
    // The counters are behind shared pointers because the starter is passed and stored by value:
    // all copies count into the same two atomics, and a test reads them through the copy it kept.
    // It also lets the const call operator change them.
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

    std::thread operator()(std::function<void()> work) const {
        // Thrown before anything is counted, so `started` holds successful starts alone. The check
        // and the increment below are two steps, so the limit is exact when the starts come one
        // after another, as from a single starting thread.
        if (started->load() >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++*started;
        // Raised before the thread exists, not inside it: otherwise a test could read 0 while a
        // thread just launched had not yet counted itself.
        ++*running;
        // A local copy for the lambda to hold by value. Naming the member in the capture would tie
        // the thread to this starter object, which may be gone before the work ends.
        auto counter = running;
        return std::thread([work = std::move(work), counter] {
            work();
            --*counter;
        });
    }
};

TEST(ForestGrowthThreads, ARefusedThreadLeavesTheForestAsItWasAndNoThreadBehind) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(1, 60, 4, X, y);
    // Six threads are asked for eight trees, and the worker bound is expected to be at least 4 in
    // a test below, so at least four starts are tried. Allowing 0, 1 and 3 thus puts a refusal at
    // the first, second or fourth start.
    for (const int allowed : {0, 1, 3}) {
        const std::string name = std::to_string(allowed) + " threads allowed";
        RandomForestClassifier forest(8, TreeParams(), 2, -1);
        forest.BuildForest(X, y);
        const LabelVector predicted = forest.predict_classes(X);
        std::vector<DecisionTree> before;
        // The trees are converted into separate DecisionTree objects, so the comparison after the
        // failed build does not read the same storage twice.
        for (const TreeRecord& tree : forest.trees) before.push_back(TreeOfRecord(tree));

        RefusingStarter starter{allowed};
        // Set after the first build, which must succeed with the usual starter. The counters of
        // `starter` still see the starts made through the forest's copy.
        forest.thread_starter = starter;
        forest.n_threads = 6;
        FeatureMatrix other_X;
        LabelVector other_y;
        // The second data set differs in rows (40, not 60) and in features (5, not 4), so anything
        // left over from the failed build would show, for example as n_train_samples reading 40.
        RandomData(2, 40, 5, other_X, other_y);
        ExpectThrowExactly<std::runtime_error>([&] { forest.BuildForest(other_X, other_y); }, kThreadRefusedMessage,
                                               name);
        EXPECT_EQ(starter.started->load(), allowed) << name;
        EXPECT_EQ(starter.running->load(), 0) << name;  // every started worker was joined
        // An assertion, not an expectation, because the loop below indexes forest.trees up to the
        // old count.
        ASSERT_EQ(forest.trees.size(), before.size()) << name;
        for (std::size_t t = 0; t < before.size(); ++t) ExpectSameTree(TreeOfRecord(forest.trees[t]), before[t], name);
        EXPECT_EQ(forest.n_train_samples, 60) << name;
        EXPECT_EQ(forest.predict_classes(X), predicted) << name;
    }
}

// Counts the threads a starter has started, through the default starter.
struct CountingStarter {
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    // About a million, more than any case here asks for, so the default stands for no limit.
    int allowed = 1 << 20;

    std::thread operator()(std::function<void()> work) const {
        if (started->load() >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // Counted after the start, so a start that throws is not counted. A worker that ran at
        // once would therefore read too small a number, which is what the test of the gate looks
        // for.
        std::thread thread = StartWorkerThread(std::move(work));
        ++*started;
        return thread;
    }
};

TEST(WorkerThreads, NoWorkerBeginsBeforeEveryOneIsStartedOrRefused) {
    struct Case {
        int count;
        int allowed;
    };
    for (const Case c : {Case{1, 100}, Case{4, 100}, Case{6, 3}, Case{3, 0}}) {
        const std::string name = std::to_string(c.count) + " asked, " + std::to_string(c.allowed) + " allowed";
        CountingStarter starter;
        starter.allowed = c.allowed;
        // -1 marks a worker that did not run. Each worker writes its own slot and no other, and
        // the slots are read after the joins, so no lock is needed.
        std::vector<int> started_seen(static_cast<std::size_t>(c.count), -1);
        std::vector<std::thread> threads = StartWorkers(
            static_cast<std::size_t>(c.count),
            [&](std::size_t k) {
                // Let the starting thread run on, had it not waited to open the gate.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // With 6 asked and 3 allowed, workers 0 to 2 must each read 3, the final count,
                // and slots 3 to 5 must keep -1. A worker let through early could read 1 or 2.
                started_seen[k] = starter.started->load();
            },
            starter);
        // A refusal is no error at this level: StartWorkers returns the threads it got, 3 for {6,
        // 3} and none for {3, 0}, and leaves it to its caller to accept fewer workers or to fail.
        const int expected = std::min(c.count, c.allowed);
        EXPECT_EQ(static_cast<int>(threads.size()), expected) << name;
        // The returned threads belong to the caller, and a std::thread destroyed while joinable
        // ends the program.
        for (std::thread& thread : threads) thread.join();
        for (int k = 0; k < c.count; ++k) EXPECT_EQ(started_seen[k], k < expected ? expected : -1) << name << ", " << k;
    }
}

TEST(WorkerThreads, AFailureOtherThanARefusalJoinsTheThreadsStartedWithoutWork) {
    std::atomic<int> started{0};
    std::atomic<int> worked{0};
    // Starts two threads and fails on the third with bad_alloc, which is not a system_error. It
    // must therefore leave StartWorkers as an exception instead of being taken for a refusal that
    // just means fewer workers.
    const ThreadStarter failing_third = [&started](std::function<void()> work) {
        if (started.load() == 2) throw std::bad_alloc();
        ++started;
        return StartWorkerThread(std::move(work));
    };
    EXPECT_THROW(StartWorkers(5, [&worked](std::size_t) { ++worked; }, failing_third), std::bad_alloc);
    EXPECT_EQ(started.load(), 2);
    // The two threads started were waiting for the gate, so they must be let go without calling
    // the work. Destroying them unjoined would terminate the process, and opening the gate as
    // usual would make this count 2.
    EXPECT_EQ(worked.load(), 0);  // joined before returning: no worker is left to run later
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space this process has mapped.
std::size_t MappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmSize:   12345 kB". substr(7) drops the seven characters of the
        // label, stoul skips the blanks and stops at the unit, and the factor 1024 turns kilobytes
        // into bytes.
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

// Exits 0 when StartWorkerThread, under a limit that leaves half the
// reserve, refuses the thread and no work ran; otherwise 1 or 2.
[[noreturn]] void StartWithHalfTheReserve() {
    // RLIMIT_AS bounds the whole address space, not what is still to be mapped, so the present
    // size is added in. What remains is half of kWorkerStartReserve, too little for the reserve.
    const rlimit limit{MappedBytes() + kWorkerStartReserve / 2, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    std::atomic<bool> worked{false};
    try {
        std::thread thread = StartWorkerThread([&worked] { worked = true; });
        thread.join();
    } catch (const std::system_error&) {
        // _Exit skips destructors and exit handlers, so nothing else runs or allocates under the
        // tight limit. Code 2 separates work that ran in spite of the refusal from code 1, a
        // thread that started normally.
        std::_Exit(worked ? 2 : 0);
    }
    std::_Exit(1);
}

TEST(WorkerThreads, WithoutAddressSpaceForTheReserveAThreadIsRefusedBeforeItStarts) {
    // The statement runs in a child process, so the lowered limit ends with it and the remaining
    // tests keep their address space.
    EXPECT_EXIT(StartWithHalfTheReserve(), testing::ExitedWithCode(0), "");
}
#endif

TEST(ForestGrowthThreads, ThreadsStartedAreBoundedByTreesAndCores) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(3, 20, 3, X, y);
    const TrainingColumns columns(X);
    struct Case {
        std::int32_t n_threads, trees;
        std::size_t expected;
    };
    const std::size_t bound = MaxWorkerThreads();
    // The case of 4 threads for 4 trees expects 4 workers, which holds only if the machine's bound
    // is no lower.
    EXPECT_GE(bound, 4u);
    for (const Case c : {Case{1, 5, 1}, Case{3, 2, 2}, Case{4, 4, 4}, Case{1000000, 100000, bound},
                         Case{2, 0, 1}}) {
        // The expected count is the smallest of threads, trees and bound, but at least 1: 3
        // threads for 2 trees give 2, and 0 trees still give one worker. A million threads for
        // 100,000 trees give the bound.
        ForestGrowth growth(columns, y, Plan(0, c.trees, 20, 42), Generator(42), c.n_threads);
        EXPECT_EQ(growth.n_workers(), c.expected) << c.n_threads << " threads, " << c.trees << " trees";
        // The number of workers is known once the growth is constructed, so there is no reason to
        // let the case of 100,000 trees run on.
        growth.Cancel();
    }
}

TEST(ForestGrowthThreads, CheckedThreadsRefusesLessThanOneAndCapsAtTheWorkerBound) {
    const auto bound = static_cast<std::int32_t>(MaxWorkerThreads());
    struct Case {
        std::int64_t n_threads;
        std::int32_t expected;
    };
    // The argument is 64 bits wide and the result 32, so the cap must be applied before narrowing.
    // The bound is widened before 1 is added, so the sum is formed in 64 bits too.
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{bound, bound}, Case{std::int64_t{bound} + 1, bound},
                         Case{std::numeric_limits<std::int32_t>::max(), bound},
                         Case{std::numeric_limits<std::int64_t>::max(), bound}}) {
        EXPECT_EQ(CheckedThreads(c.n_threads), c.expected) << c.n_threads;
    }
    for (const std::int64_t refused : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        ExpectThrowExactly<std::invalid_argument>([&] { CheckedThreads(refused); }, "n_threads must be at least 1.",
                                                  std::to_string(refused));
    }
}

TEST(ForestGrowthWaiting, ProgressIsReportedAndCancelStopsGrowthSoon) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(4, 3000, 10, X, y);
    const TrainingColumns columns(X);
    {
        ForestGrowth growth(columns, y, Plan(0, 6, 3000, 42), Generator(42), 2);
        std::int32_t last = 0;
        // WaitFor returns false when its time runs out and true once the growth has ended, so the
        // body samples the progress of a running growth. The count may rise between the two reads,
        // which does no harm: `last` takes the later one and the count may not fall.
        while (!growth.WaitFor(std::chrono::milliseconds(5))) {
            EXPECT_GE(growth.trees_done(), last);
            last = growth.trees_done();
        }
        EXPECT_EQ(growth.trees_done(), 6);
        EXPECT_EQ(growth.Finish().size(), 6u);
    }
    {
        // Far more trees than could grow before the cancel takes effect.
        ForestGrowth growth(columns, y, Plan(0, 100000, 3000, 42), Generator(42), 2);
        // False shows that the growth is still under way, so the cancel below meets running
        // workers and not a finished forest.
        EXPECT_FALSE(growth.WaitFor(std::chrono::milliseconds(20)));
        const auto start = std::chrono::steady_clock::now();
        growth.Cancel();
        // A cancelled growth gives an exception, not the trees grown so far. The clock is read
        // after Finish, so the two seconds cover the workers' stopping as well as the raising of
        // the flag.
        EXPECT_THROW(growth.Finish(), GrowthCancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_LT(growth.trees_done(), 100000);
    }
}

// The steps of a node that go over every row of every feature (setting the
// orders up, searching, committing) take long on large rows, so each looks
// at the cancel flag between features, not only the growth between nodes.
TEST(ForestGrowthWaiting, CancelStopsEachStepOfTheSplitterThatGoesOverAllTheRows) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(6, 3000, 5, X, y);
    const TrainingColumns columns(X);
    enum class Step { kConstruction, kSearch, kCommit, kNone };
    // The flag is raised before one step per round. It is set anew ahead of the search and the
    // commit, so it is down again for all steps but the chosen one: if the constructor and
    // NodeInit missed a raised flag, the next assignment would lower it and the round would fail
    // for want of an exception.
    for (const Step raised_before : {Step::kConstruction, Step::kSearch, Step::kCommit, Step::kNone}) {
        const std::string name = "raised before step " + std::to_string(static_cast<int>(raised_before));
        std::atomic<bool> cancel{raised_before == Step::kConstruction};
        Generator rng(42);
        const auto attempt = [&] {
            PresortedSplitter splitter(columns, y, {}, 5, false, 1, 3, ImpurityMeasure::kGini, &rng, nullptr, &cancel);
            splitter.NodeInit(0, splitter.n_entries());
            cancel = raised_before == Step::kSearch;
            SplitResult split = splitter.Search();
            // Commit needs a split that was found. In the rounds that get here the flag was down
            // during the search, so a missing split would be a failure of the search and not of
            // the cancelling.
            ASSERT_TRUE(split.found) << name;
            cancel = raised_before == Step::kCommit;
            splitter.Commit(split);
        };
        // The control round: with the flag down throughout, all steps complete, which shows that
        // the exceptions of the other rounds come from the flag.
        if (raised_before == Step::kNone) {
            attempt();
        } else {
            ExpectThrowExactly<GrowthCancelled>(attempt, "The tree growth was cancelled.", name);
        }
    }
}

TEST(ForestGrowthShards, AShardFromItsBootstrapStateEqualsTheSameTreesOfTheWholeForest) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(5, 90, 5, X, y);
    const TrainingColumns columns(X);
    // The last seed is the largest 32-bit value, for which the seeds of the trees wrap: tree 0
    // gets 4294967295 + 1 + 0 = 0.
    for (const std::uint32_t seed : {42u, 7u, 4294967295u}) {
        ForestGrowth whole_growth(columns, y, Plan(0, 9, 70, seed), Generator(seed), 3);
        const std::vector<TreeRecord> whole = whole_growth.Finish();
        struct Shard {
            std::int32_t begin, end, threads;
        };
        // Two shards that make up the forest, one tree from the middle with more threads than
        // trees, and the last tree alone. The thread counts differ from the 3 of the whole forest,
        // so equality also shows that a tree does not depend on the number of workers.
        for (const Shard s : {Shard{0, 4, 1}, Shard{4, 9, 2}, Shard{3, 4, 8}, Shard{8, 9, 1}}) {
            const std::string name = "seed " + std::to_string(seed) + ", trees [" + std::to_string(s.begin) + ", " +
                                     std::to_string(s.end) + ")";
            // The generator after the samples of the trees before the shard, sent through its
            // saved form and back. For trees from 3 on, 3 * 70 = 210 row draws have gone before.
            // Seed, row count, draws per tree and first tree must be the same in saving and
            // loading, or the load refuses.
            const Generator at = LoadBootstrapState(
                SaveBootstrapState(BootstrapGeneratorAt(seed, 90, 70, s.begin), seed, 90, 70, s.begin), seed, 90,
                70, s.begin);
            ForestGrowth growth(columns, y, Plan(s.begin, s.end, 70, seed), at, s.threads);
            const std::vector<TreeRecord> shard = growth.Finish();
            ASSERT_EQ(shard.size(), static_cast<std::size_t>(s.end - s.begin)) << name;
            for (std::int32_t t = s.begin; t < s.end; ++t) {
                // The shard's list starts at its own first tree, while the plan numbers trees
                // within the whole forest: entry 0 of shard [4, 9) is compared with tree 4.
                ExpectSameTree(TreeOfRecord(shard[static_cast<std::size_t>(t - s.begin)]),
                               TreeOfRecord(whole[static_cast<std::size_t>(t)]), name + ", tree " + std::to_string(t));
            }
        }
    }
}

TEST(ForestGrowthShards, Seed42IsTheForestClassifiersForest) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(6, 50, 6, X, y);
    TreeParams params;
    params.max_features = WidenMaxFeatures(0);  // sqrt of 6: 2
    RandomForestClassifier forest(5, params, 2, -1);
    forest.BuildForest(X, y);
    const TrainingColumns columns(X);
    // The explicit plan must restate what the classifier settles by itself: as many draws as rows
    // (50), seed 42 for both the plan and the bootstrap generator, and 2 features per node. The 3
    // workers here have no bearing on the trees.
    ForestGrowth growth(columns, y, Plan(0, 5, 50, 42), Generator(42), 3);
    const std::vector<TreeRecord> grown = growth.Finish();
    for (std::size_t t = 0; t < 5; ++t) {
        ExpectSameTree(TreeOfRecord(grown[t]), TreeOfRecord(forest.trees[t]), "tree " + std::to_string(t));
    }
}

// Growth arguments of a forest of `n_trees` on rows of 5 features and 3 classes.
GrowthArguments ForestArguments(std::int64_t n_trees, bool bootstrap, std::int64_t seed) {
    GrowthArguments args;
    args.n_classes = 3;
    args.criterion = 1;
    args.max_depth = 3;
    args.min_samples_split = 2;
    args.min_samples_leaf = 1;
    args.max_features = 2;
    args.n_estimators = n_trees;
    args.bootstrap = bootstrap;
    // Set with and without bootstrap alike. A plan without bootstrap must ignore it, which the
    // test of the record checks by expecting a sample size of 0.
    args.max_samples = 40;
    args.seed = seed;
    return args;
}

TEST(GrowthRecord, APlanRecordsWhatItsTreesDependOnAndTheirSeedsFollowOneRule) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(8, 60, 5, X, y);
    // The seed is 2^32 - 2, so the wrap falls inside this small forest: tree 0 gets the largest
    // 32-bit value and tree 1 gets 0.
    const ForestGrowthPlan plan = MakeGrowthPlan(ForestArguments(4, true, 4294967294), X.size(), 5, y);
    const GrowthRecord record = plan.Record();
    EXPECT_EQ(record.criterion, ImpurityMeasure::kEntropy);
    EXPECT_TRUE(record.bootstrap);
    EXPECT_EQ(record.seed, 4294967294u);
    EXPECT_EQ(record.sample_size, 40);
    // Without bootstrap no sample is drawn, so the record has no size.
    EXPECT_EQ(MakeGrowthPlan(ForestArguments(4, false, 3), X.size(), 5, y).Record().sample_size, 0);
    // seed + 1 + t, wrapping at 2^32; a lone tree grows with its own seed.
    EXPECT_EQ(TreeGrowthSeed(4294967294u, 0), 4294967295u);
    EXPECT_EQ(TreeGrowthSeed(4294967294u, 1), 0u);
    EXPECT_EQ(TreeGrowthSeed(42u, 0), TreeGrowthSeed(0));  // quelm's forest's seeds
    GrowthArguments lone = ForestArguments(1, false, 0);
    lone.lone_tree = true;
    const ForestGrowthPlan lone_plan = MakeGrowthPlan(lone, X.size(), 5, y);
    // A lone tree must grow with the seed it was given, here 0, but the common rule adds 1 + t.
    // The plan therefore stores the seed less 1, which wraps to 2^32 - 1, and the rule brings it
    // back to 0 for tree 0.
    EXPECT_EQ(lone_plan.seed, 4294967295u);
    EXPECT_EQ(TreeGrowthSeed(lone_plan.seed, 0), 0u);
    const ForestModel model = GrownModel(X, y, ForestArguments(4, true, 4294967294));
    for (std::int64_t t = 0; t < 4; ++t) {
        EXPECT_EQ(ForestTreeSeed(model, t), TreeGrowthSeed(4294967294u, static_cast<std::int32_t>(t)));
    }
    // Tree indices run from 0 to 3 here, so the number of trees is the first index refused.
    EXPECT_THROW(ForestTreeSeed(model, 4), std::out_of_range);
}

TEST(GrowthRecord, SubsetsKeepItConcatRefusesPartsThatDisagreeAndEqualityComparesIt) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(9, 60, 5, X, y);
    const ForestModel whole = GrownModel(X, y, ForestArguments(6, true, 11));
    const ForestModel first = SubsetForest(whole, 0, 2), rest = SubsetForest(whole, 2, 6);
    // A subset keeps the record of the whole forest unchanged, even for trees [2, 6). That is what
    // lets its parts be joined again, since joining demands equal records.
    EXPECT_TRUE(first.growth == whole.growth && rest.growth == whole.growth);
    EXPECT_TRUE(SameForest(ConcatForests({&first, &rest}), whole));
    struct Case {
        const char* name;
        std::function<void(GrowthRecord&)> change;
    };
    // One change per field of the record, each away from the values grown with: entropy,
    // bootstrap, seed 11 and 40 draws. A field added to the record needs a case here, or its
    // comparison goes untested.
    const Case cases[] = {
        {"criterion", [](GrowthRecord& r) { r.criterion = ImpurityMeasure::kGini; }},
        {"bootstrap", [](GrowthRecord& r) { r.bootstrap = false; }},
        {"seed", [](GrowthRecord& r) { r.seed = 12; }},
        {"sample size", [](GrowthRecord& r) { r.sample_size = 39; }},
    };
    for (const Case& c : cases) {
        // The trees stay as they were, so the record is the only thing that can cause the refusal
        // or the inequality.
        ForestModel other = rest;
        c.change(other.growth);
        ExpectThrowExactly<std::invalid_argument>(
            [&] { ConcatForests({&first, &other}); },
            "The forests to concatenate were grown with different criteria, seeds or bootstrap samples.", c.name);
        ForestModel changed = whole;
        c.change(changed.growth);
        EXPECT_FALSE(SameForest(changed, whole)) << c.name;
    }
}

TEST(GrowthRecord, ImpuritiesAndOutOfBagVotesFollowTheModelsOwnRecord) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(10, 60, 5, X, y);
    ForestModel model = GrownModel(X, y, ForestArguments(3, true, 5));
    const std::vector<double> entropy = TreeImpurities(model, 0);
    EXPECT_EQ(entropy, NodeImpurities(model.trees[0], ImpurityMeasure::kEntropy));
    // Changing the record alone is enough to change the impurities reported: they are worked out
    // from the class counts of the stored nodes, and the trees are not grown again.
    model.growth.criterion = ImpurityMeasure::kGini;
    EXPECT_EQ(TreeImpurities(model, 0), NodeImpurities(model.trees[0], ImpurityMeasure::kGini));
    // The two measures must give different numbers on this tree, or the equalities above could not
    // show which of them was used.
    EXPECT_NE(TreeImpurities(model, 0), entropy);

    std::vector<double> flat;
    for (const auto& row : X) flat.insert(flat.end(), row.begin(), row.end());
    const DenseMatrix dense = RowMajor(flat, X.size(), 5);
    std::vector<double> proba;
    std::vector<std::int64_t> n_oob;
    OobDecision(model, dense, 1, proba, n_oob);
    // Tree 0's sample, redrawn from the record, leaves out exactly the rows it counts.
    Generator bootstrap(5);
    std::vector<std::int32_t> sample(40);
    std::int64_t counted = 0;
    std::vector<char> in_bag(60, 0);
    for (std::int32_t t = 0; t < 3; ++t) {
        // The samples of all trees come from one generator in tree order, so they must be redrawn
        // from tree 0 on, without skipping one.
        DrawBootstrapSample(bootstrap, 60, sample);
        std::fill(in_bag.begin(), in_bag.end(), 0);
        for (const std::int32_t row : sample) in_bag[static_cast<std::size_t>(row)] = 1;
        counted += std::count(in_bag.begin(), in_bag.end(), 0);
    }
    std::int64_t total = 0;
    for (const std::int64_t n : n_oob) total += n;
    // Both sums count the same pairs of a row and a tree whose sample lacks it, once by row and
    // once by tree. They agree only if the redrawn samples are those the forest was grown on.
    EXPECT_EQ(total, counted);
    ForestModel plain = GrownModel(X, y, ForestArguments(3, false, 5));
    ExpectThrowExactly<std::invalid_argument>([&] { OobDecision(plain, dense, 1, proba, n_oob); },
                                              "Out-of-bag votes need a forest grown on bootstrap samples.");
}

TEST(GrowthRecord, FillingItInKeepsTheTreesAndChecksItsValues) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(11, 60, 5, X, y);
    const ForestModel grown = GrownModel(X, y, ForestArguments(2, true, 9));
    ForestModel unrecorded = grown;
    // A default record stands for a model whose growth was not recorded, while its trees stay
    // untouched.
    unrecorded.growth = GrowthRecord();
    EXPECT_TRUE(SameForest(WithGrowthRecord(unrecorded, 1, true, 40, 9, false), grown));
    const ForestModel lone = WithGrowthRecord(unrecorded, 0, false, 0, 9, true);
    // The same shift as in a lone tree's plan: the tree's seed 9 is stored as 8, so that seed + 1
    // + 0 gives 9 again.
    EXPECT_EQ(lone.growth.seed, 8u);
    EXPECT_EQ(lone.growth.sample_size, 0);
    ExpectThrowExactly<std::invalid_argument>(
        [&] { WithGrowthRecord(unrecorded, 6, true, 40, 9, false); },
        "criterion must be 0 (gini), 1 (entropy), 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) or "
        "5 (poisson).");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { WithGrowthRecord(unrecorded, 2, true, 40, 9, false); },
        "criterion must be a regression criterion (2 to 5) for a regression forest and gini or entropy (0 or 1) "
        "for a classification forest.");
    ExpectThrowExactly<std::invalid_argument>([&] { WithGrowthRecord(unrecorded, 0, true, 0, 9, false); },
                                              "max_samples must be between 1 and 2147483647.");
    ExpectThrowExactly<std::invalid_argument>([&] { WithGrowthRecord(unrecorded, 0, true, 4, -1, false); },
                                              "seed must be between 0 and 2**32 - 1.");
}

TEST(GrowthRecord, CriterionIntegersNameTheirMeasures) {
    const ImpurityMeasure measures[] = {ImpurityMeasure::kGini,         ImpurityMeasure::kEntropy,
                                        ImpurityMeasure::kSquaredError, ImpurityMeasure::kFriedmanMse,
                                        ImpurityMeasure::kAbsoluteError, ImpurityMeasure::kPoisson};
    for (std::int64_t criterion = 0; criterion < 6; ++criterion) {
        EXPECT_EQ(MeasureOfCriterion(criterion), measures[criterion]) << criterion;
    }
    // Both 2^32 and the least 64-bit integer have 32 low bits of zero. Narrowed before the check
    // they would pass as 0, the Gini criterion.
    for (const std::int64_t criterion : {std::int64_t{-1}, std::int64_t{6}, std::int64_t{1} << 32,
                                         std::numeric_limits<std::int64_t>::min()}) {
        ExpectThrowExactly<std::invalid_argument>(
            [&] { MeasureOfCriterion(criterion); },
            "criterion must be 0 (gini), 1 (entropy), 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) or "
            "5 (poisson).",
            std::to_string(criterion));
    }
}

// The forest operations on a regression model: its node values and
// impurities are compared bit for bit, carried by subsets, joins and a new
// growth record, and shown as tree_ shows them.
TEST(RegressionForest, OperationsCarryAndCompareNodeValuesAndImpurities) {
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "with weights" : "without weights");
        const ForestModel model = testing_support::RegressionModel(weighted);
        EXPECT_TRUE(SameForest(model, model));
        // The changes include pairs that compare equal as doubles (-0.0 and 0.0) and neighbours
        // one unit in the last place apart, so neither operator== on doubles nor a tolerance would
        // tell them all from the model.
        const struct {
            const char* name;
            std::function<void(TreeRecord&)> change;
        } changes[] = {
            {"-0.0 value as 0.0", [](TreeRecord& t) { t.values.mutable_data()[1] = 0.0; }},
            {"value one ulp up", [](TreeRecord& t) { t.values.mutable_data()[2] = std::nextafter(2.5, 3.0); }},
            {"impurity -0.0 as 0.0", [](TreeRecord& t) { t.impurities.mutable_data()[4] = 0.0; }},
            {"impurity one ulp down", [](TreeRecord& t) { t.impurities.mutable_data()[0] = std::nextafter(0.75, 0.0); }},
            {"values dropped", [](TreeRecord& t) { t.values = NodeArray<double>(); }},
            {"impurities dropped", [](TreeRecord& t) { t.impurities = NodeArray<double>(); }},
        };
        for (const auto& c : changes) {
            // The changes are written into a copy and must not reach `model`: were the arrays
            // shared after the write, the two forests would still compare equal and the
            // expectations below would fail.
            ForestModel changed = model;
            c.change(changed.trees[0]);
            EXPECT_FALSE(SameForest(changed, model)) << c.name;
            // Asked both ways round because in the last two cases only one side has the array, and
            // a comparison led by the arrays of its first argument could miss that.
            EXPECT_FALSE(SameForest(model, changed)) << c.name;
        }

        const ForestModel head = SubsetForest(model, 0, 1), tail = SubsetForest(model, 1, 3);
        EXPECT_TRUE(head.trees[0].values == model.trees[0].values);
        // The tail starts at tree 1, so its entry 1 is tree 2 of the model.
        EXPECT_TRUE(tail.trees[1].impurities == model.trees[2].impurities);
        EXPECT_TRUE(SameForest(ConcatForests({&head, &tail}), model));

        ForestModel unrecorded = model;
        unrecorded.growth = GrowthRecord();
        EXPECT_TRUE(SameForest(WithGrowthRecord(unrecorded, 2, true, 6, 7, false), model));
        ExpectThrowExactly<std::invalid_argument>(
            [&] { WithGrowthRecord(unrecorded, 0, true, 6, 7, false); },
            "criterion must be a regression criterion (2 to 5) for a regression forest and gini or entropy (0 or 1) "
            "for a classification forest.");
        for (std::int64_t criterion = 2; criterion <= 5; ++criterion) {
            EXPECT_EQ(WithGrowthRecord(unrecorded, criterion, true, 6, 7, false).growth.criterion,
                      MeasureOfCriterion(criterion));
        }

        for (std::int64_t t = 0; t < 3; ++t) {
            const TreeRecord& tree = model.trees[static_cast<std::size_t>(t)];
            const std::vector<double> impurities = TreeImpurities(model, t);
            const NodeTotals totals = TreeNodeTotals(model, t);
            ASSERT_EQ(impurities.size(), tree.n_nodes());
            ASSERT_EQ(totals.value.size(), tree.n_nodes());
            for (std::size_t k = 0; k < tree.n_nodes(); ++k) {
                // The bits are compared because EXPECT_EQ on the doubles themselves would accept
                // 0.0 for -0.0, and the model holds negative zeros.
                EXPECT_EQ(Bits(impurities[k]), Bits(tree.impurities[k])) << "tree " << t << ", node " << k;
                EXPECT_EQ(Bits(totals.value[k]), Bits(tree.values[k])) << "tree " << t << ", node " << k;
                EXPECT_EQ(totals.n_node_samples[k], tree.counts[k]);
                // A regression tree has one weight per node, so it is indexed by the node alone.
                // Without weights the weighted count is the plain count as a double.
                EXPECT_EQ(Bits(totals.weighted_n_node_samples[k]),
                          Bits(weighted ? tree.class_weights[k] : static_cast<double>(tree.counts[k])));
            }
        }
    }
}

TEST(RegressionForest, ConcatenationRefusesMixingRegressionAndClassificationTrees) {
    const ForestModel regression = testing_support::RegressionModel();
    ForestModel classification = regression;
    classification.growth.criterion = ImpurityMeasure::kGini;
    // Without node values the trees count as classification trees. The assignment clears both
    // arrays at once, since the stored impurities belong to the regression form as well.
    for (TreeRecord& tree : classification.trees) tree.values = tree.impurities = NodeArray<double>();
    ForestModel mixed = regression;
    // A forest whose record says regression but whose last tree has no node values. The records of
    // `regression` and `mixed` agree, so the mixing can be noticed only by looking at the trees,
    // down to the last one.
    mixed.trees[2] = classification.trees[2];
    const char* const kMixed =
        "The forests to concatenate are some of regression trees and some of classification trees.";
    // The criteria of these two records differ as well, but the message expected is the one about
    // the kinds of tree, so that check must come before the comparison of the records.
    ExpectThrowExactly<std::invalid_argument>([&] { ConcatForests({&regression, &classification}); }, kMixed);
    ExpectThrowExactly<std::invalid_argument>([&] { ConcatForests({&classification, &regression}); }, kMixed);
    ExpectThrowExactly<std::invalid_argument>([&] { ConcatForests({&regression, &mixed}); }, kMixed);
    EXPECT_FALSE(SameForest(regression, classification));
}

TEST(BootstrapState, RefusesBytesOfOtherArgumentsOrNoState) {
    const std::string state = SaveBootstrapState(BootstrapGeneratorAt(3, 10, 5, 2), 3, 10, 5, 2);
    const char* const kOther = "bootstrap_state was made for another seed, row count, max_samples or tree_begin.";
    const char* const kNoState = "bootstrap_state is not a state made by bootstrap_state_at.";
    struct Case {
        std::string name, bytes;
        std::uint32_t seed;
        std::int32_t rows, size, tree;
        const char* message;
    };
    // The first four cases keep the bytes and change one argument each; the last four keep the
    // arguments and spoil the bytes. The extended state begins with a complete valid one, so the
    // reader must also insist that nothing follows it.
    const std::vector<Case> cases = {
        {"other seed", state, 4, 10, 5, 2, kOther},     {"other rows", state, 3, 11, 5, 2, kOther},
        {"other size", state, 3, 10, 6, 2, kOther},     {"other tree", state, 3, 10, 5, 1, kOther},
        {"empty", "", 3, 10, 5, 2, kNoState},           {"truncated", state.substr(0, state.size() / 2), 3, 10, 5, 2, kNoState},
        {"extended", state + " 7", 3, 10, 5, 2, kNoState}, {"other text", "hello", 3, 10, 5, 2, kNoState},
    };
    for (const Case& c : cases) {
        ExpectThrowExactly<std::invalid_argument>(
            [&] { LoadBootstrapState(c.bytes, c.seed, c.rows, c.size, c.tree); }, c.message, c.name);
    }
    // The state at tree 2 continues where two samples of 5 draws left off.
    Generator g(3);
    std::vector<std::int32_t> sample(5);
    DrawBootstrapSample(g, 10, sample);
    DrawBootstrapSample(g, 10, sample);
    // The generators are compared by their whole state, so the state also fixes all later samples
    // and not just the next one.
    EXPECT_TRUE(g == LoadBootstrapState(state, 3, 10, 5, 2));
}

TEST(ColumnsGivenToAGrowth, MustComeFromRowsOfXsShape) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(8, 30, 4, X, y);
    const TrainingColumns columns(X);
    std::vector<double> values(30 * 4, 0.5);
    // (rows, features) of the X a growth is given; only 30 x 4 fits.
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{30, 4}, {29, 4}, {31, 4}, {30, 3}, {30, 5}};
    for (const auto& [n_rows, n_features] : shapes) {
        const DenseMatrix matrix = testing_support::RowMajor(values, n_rows, n_features);
        const std::string shape = std::to_string(n_rows) + " x " + std::to_string(n_features);
        // The shape that fits is accepted; the others are off by one in a single dimension, so
        // rows and features must both be compared.
        if (n_rows == 30 && n_features == 4) {
            EXPECT_NO_THROW(CheckColumnsOf(columns, matrix)) << shape;
        } else {
            ExpectThrowExactly<std::invalid_argument>([&] { CheckColumnsOf(columns, matrix); },
                                                      "columns were prepared from rows of another shape than X.",
                                                      shape);
        }
    }
}

TEST(BootstrapState, ChainedFromAnEarlierStateIsTheStateFromTheFirstTree) {
    // (start index, tree index): from the first tree, from itself, across many trees.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{0, 0}, {0, 3}, {3, 3}, {3, 9}, {1, 40}};
    for (const auto& [from, to] : cases) {
        const std::string start = BootstrapStateAt(11, 37, 23, from);
        // Going from tree 3 to tree 9 skips 6 samples of 23 draws each, and from 3 to 3 none. The
        // result must equal the direct one byte for byte, so a saved state may not show which
        // state it was reached from.
        EXPECT_EQ(BootstrapStateAt(11, 37, 23, to, &start, from), BootstrapStateAt(11, 37, 23, to))
            << from << " -> " << to;
    }
    const std::string at_four = BootstrapStateAt(11, 37, 23, 4);
    ExpectThrowExactly<std::invalid_argument>([&] { BootstrapStateAt(11, 37, 23, 3, &at_four, 4); },
                                              "start_index must be between 0 and tree_index.", "start after the tree");
    // The bytes belong to tree 4 but are presented as those of tree 2. Both indices are in range,
    // so only the arguments kept within the state can give the mismatch away.
    ExpectThrowExactly<std::invalid_argument>(
        [&] { BootstrapStateAt(11, 37, 23, 9, &at_four, 2); },
        "bootstrap_state was made for another seed, row count, max_samples or tree_begin.", "start of another tree");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { BootstrapStateAt(12, 37, 23, 9, &at_four, 4); },
        "bootstrap_state was made for another seed, row count, max_samples or tree_begin.", "start of another seed");
}

// Random doubles of every sign and magnitude, so that every pass of the
// radix sort runs.
std::vector<double> RandomValues(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1e3);
    std::vector<double> values(n);
    for (double& v : values) v = normal(rng);
    return values;
}

TEST(ColumnsArrangement, ArrangesOnItsOwnThreadsTheColumnsTheCallerWould) {
    const std::size_t n_rows = 5000, n_features = 7;
    const std::vector<double> values = RandomValues(n_rows * n_features, 8);
    const DenseMatrix X = RowMajor(values, n_rows, n_features);
    // The columns arranged by direct construction on this thread are the reference for both thread
    // counts.
    const TrainingColumns expected(X);
    for (const std::int32_t threads : {1, 3}) {
        const std::size_t threads_before = ProcessThreads();
        ColumnsArrangement arrangement(X, threads);
        // The body is empty because WaitFor itself sleeps for up to a millisecond in each round.
        while (!arrangement.WaitFor(std::chrono::milliseconds(1))) {
        }
        const std::shared_ptr<TrainingColumns> columns = arrangement.Finish();
        // Counted while the arrangement object still exists, so it is Finish that must have joined
        // the threads, not the destructor.
        EXPECT_EQ(ProcessThreads(), threads_before) << threads << " threads";
        ASSERT_NE(columns, nullptr);
        EXPECT_EQ(ColumnBits(*columns), ColumnBits(expected)) << threads << " threads";
        EXPECT_EQ(ColumnRanks(*columns), ColumnRanks(expected)) << threads << " threads";
    }
}

TEST(ColumnsArrangement, CancelStopsInsideAColumnLongBeforeTheArrangingWouldEnd) {
    // One long feature: only the looks at the flag within its sort can stop
    // it before its end. Times are compared with this process's own
    // uncancelled run, with room for a loaded machine.
    const std::size_t n_rows = std::size_t{1} << 21;
    const std::vector<double> values = RandomValues(n_rows, 9);
    const DenseMatrix X = RowMajor(values, n_rows, 1);
    const std::size_t threads_before = ProcessThreads();
    auto start = std::chrono::steady_clock::now();
    {
        ColumnsArrangement whole(X, 1);
        ASSERT_EQ(whole.Finish()->n_rows(), n_rows);
    }
    const auto uncancelled = std::chrono::steady_clock::now() - start;

    start = std::chrono::steady_clock::now();
    ColumnsArrangement arrangement(X, 1);
    // A fifth of the measured time is let pass, and the work must still be going on, so that the
    // cancel falls inside the sort of the single column.
    EXPECT_FALSE(arrangement.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(uncancelled / 5)));
    arrangement.Cancel();
    // The minute only keeps a failing test from hanging; the real demand on time is the comparison
    // below.
    EXPECT_TRUE(arrangement.WaitFor(std::chrono::seconds(60)));
    ExpectThrowExactly<GrowthCancelled>([&] { arrangement.Finish(); }, "The tree growth was cancelled.");
    // If the whole run took 500 ms, the cancel comes after about 100 ms and all must be over
    // before 400 ms. Work that looked at the flag only at the end of the column would need the
    // full 500.
    EXPECT_LT(std::chrono::steady_clock::now() - start, uncancelled * 4 / 5);
    // Finish threw here, yet it must have joined the threads first, since the arrangement is still
    // alive.
    EXPECT_EQ(ProcessThreads(), threads_before);
    {
        // Dropped unfinished: the destructor cancels and joins.
        ColumnsArrangement dropped(X, 2);
    }
    EXPECT_EQ(ProcessThreads(), threads_before);
}

TEST(ColumnsArrangement, ARefusedThreadRaisesAndLeavesNoThreadBehind) {
    const std::vector<double> values = RandomValues(600, 10);
    const DenseMatrix X = RowMajor(values, 200, 3);
    RefusingStarter starter{0};
    // The constructor itself throws, so no destructor of the arrangement will run to tidy up:
    // whatever it had started must be joined before the exception leaves it.
    ExpectThrowExactly<std::runtime_error>([&] { ColumnsArrangement arrangement(X, 2, starter); },
                                           kThreadRefusedMessage);
    EXPECT_EQ(starter.started->load(), 0);
    EXPECT_EQ(starter.running->load(), 0);
}


// A row for each whole unit of weight: copy j of the sum stands for the row
// whose stretch of the running sums holds j.
std::int32_t RowOfCopy(const std::vector<double>& weights, std::uint64_t copy) {
    std::uint64_t end = 0;
    for (std::size_t row = 0; row < weights.size(); ++row) {
        // With weights {3, 0, 1, 2} the running sums are 3, 3, 4 and 6: copies 0 to 2 give row 0,
        // copy 3 gives row 2, and copies 4 and 5 give row 3. Row 1 ends where row 0 does, so the
        // strict comparison below passes it over.
        end += static_cast<std::uint64_t>(weights[row]);
        if (copy < end) return static_cast<std::int32_t>(row);
    }
    // Reached when the copy is not below the sum. No row has this index, so a sample compared with
    // it fails.
    return -1;
}

TEST(BootstrapRows, WeightsAllOneDrawTheUniformSample) {
    for (const std::int32_t n_rows : {1, 7, 90, 1000}) {
        const std::vector<double> ones(static_cast<std::size_t>(n_rows), 1.0);
        const BootstrapRows weighted(ones);
        const BootstrapRows uniform(n_rows);
        EXPECT_EQ(weighted.draw_range(), static_cast<std::uint64_t>(n_rows));
        EXPECT_EQ(RowsToDraw(n_rows, &ones).draw_range(), static_cast<std::uint64_t>(n_rows));
        // Weights of 1 throughout are turned into no weights at all, so that code further on can
        // take the unweighted path for them.
        EXPECT_EQ(UnlessAllOnes(&ones), nullptr);
        for (const std::uint32_t seed : {42u, 3u}) {
            Generator g1(seed);
            Generator g2(seed);
            std::vector<std::int32_t> a(static_cast<std::size_t>(2 * n_rows + 3));
            std::vector<std::int32_t> b(a.size());
            weighted.Draw(g1, a);
            uniform.Draw(g2, b);
            EXPECT_EQ(a, b) << n_rows << " rows, seed " << seed;
            // Equal samples are not enough: the next tree draws from where this one stopped, so
            // the generators must have used the same number of outputs too.
            EXPECT_TRUE(g1 == g2) << n_rows << " rows, seed " << seed;
        }
    }
}

// Whole weights draw an integer below their sum as the uniform draw does
// below a row count, and take the row whose copy that integer is: a row of
// weight k is drawn as k rows in its place would be, and a row of weight 0
// never. Sums up to 2^32 draw so; past it, the draw of doubles takes over.
TEST(BootstrapRows, WholeWeightsDrawWhatTheUniformDrawOfTheirCopiesMapsTo) {
    const std::vector<std::vector<double>> cases = {
        {3, 0, 1, 2}, {0, 0, 5}, {1, 4, 0, 0, 2, 7, 1, 0}, {1e6, 3, 2e9}, {4294967295.0, 1.0}, {2, 2, 2},
    };
    for (const std::vector<double>& weights : cases) {
        std::uint64_t sum = 0;
        for (const double w : weights) sum += static_cast<std::uint64_t>(w);
        const std::string name = "sum " + std::to_string(sum);
        const BootstrapRows rows(weights);
        EXPECT_EQ(rows.draw_range(), sum) << name;
        Generator g(17);
        Generator copies_g(17);
        std::vector<std::int32_t> sample(500);
        rows.Draw(g, sample);
        for (std::size_t k = 0; k < sample.size(); ++k) {
            // The upper end given to UniformIndexDraw is inclusive, hence the sum less 1. For the
            // case of 4294967295 and 1 the range is all of 2^32, which no longer fits in 32 bits,
            // so the arithmetic is done in 64.
            const auto copy = static_cast<std::uint64_t>(UniformIndexDraw(0, static_cast<std::int64_t>(sum) - 1, copies_g));
            ASSERT_EQ(sample[k], RowOfCopy(weights, copy)) << name << ", draw " << k;
            EXPECT_NE(weights[static_cast<std::size_t>(sample[k])], 0.0) << name;
        }
        EXPECT_TRUE(g == copies_g) << name;
    }
    // A draw range of 0 marks the draw of doubles. A sum of 2^32 + 1 is just past the limit, and a
    // sum of exactly 2^32 is still drawn as an integer. One fractional weight, the 2.5, moves all
    // the rows to the draw of doubles.
    EXPECT_EQ(BootstrapRows(std::vector<double>{4294967296.0, 1.0}).draw_range(), 0u);
    EXPECT_EQ(BootstrapRows(std::vector<double>{4294967296.0, 0.0}).draw_range(), 4294967296u);
    EXPECT_EQ(BootstrapRows(std::vector<double>{1.0, 2.5}).draw_range(), 0u);
}

// Weights that are not all whole draw a double of 53 random bits from two
// outputs, in proportion to the weights: the same sample from the same
// seed, never a row of weight 0 (first, inside or last), and each row about
// as often as its share (200,000 draws: a share's standard error is below
// 0.0012, the bound 0.01), also for finite weights whose sum overflows.
TEST(BootstrapRows, RealWeightsDrawDeterministicallyInProportion) {
    struct Case {
        std::string name;
        std::vector<double> weights;
        std::vector<double> shares;
    };
    // The weights of the first case add up to 10.001. Those of the second add up to 2.5e308, past
    // the largest double, yet have the plain shares 0.4, 0.4 and 0.2, so the sum must not be
    // formed without scaling.
    const std::vector<Case> cases = {
        {"small", {0.0, 0.5, 1.5, 0.0, 3.0, 0.25, 4.75, 1e-3, 0.0},
         {0.0, 0.5 / 10.001, 1.5 / 10.001, 0.0, 3.0 / 10.001, 0.25 / 10.001, 4.75 / 10.001, 1e-3 / 10.001, 0.0}},
        {"summing past the largest double", {1e308, 0.0, 1e308, 5e307}, {0.4, 0.0, 0.4, 0.2}},
        {"the largest doubles", {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0.0},
         {0.5, 0.5, 0.0}},
    };
    for (const Case& c : cases) {
        const BootstrapRows rows(c.weights);
        EXPECT_EQ(rows.draw_range(), 0u) << c.name;
        std::vector<std::int32_t> sample(200000);
        std::vector<std::int32_t> again(sample.size());
        Generator g(5);
        Generator g_again(5);
        rows.Draw(g, sample);
        rows.Draw(g_again, again);
        EXPECT_EQ(sample, again) << c.name;
        Generator two_outputs_each(5);
        // 200,000 draws must use exactly 400,000 outputs. A fixed two outputs per draw means that
        // none is rejected and redrawn, so the place of a later sample can be worked out from the
        // number of draws.
        two_outputs_each.discard(2 * sample.size());
        EXPECT_TRUE(g == two_outputs_each) << c.name;
        std::vector<std::int64_t> drawn(c.weights.size(), 0);
        for (const std::int32_t row : sample) {
            // Checked before the row is used as an index into `drawn`, and as an assertion so that
            // a bad row ends the test instead of writing outside the vector.
            ASSERT_GE(row, 0) << c.name;
            ASSERT_LT(static_cast<std::size_t>(row), c.weights.size()) << c.name;
            ++drawn[static_cast<std::size_t>(row)];
        }
        for (std::size_t row = 0; row < c.weights.size(); ++row) {
            const double share = static_cast<double>(drawn[row]) / static_cast<double>(sample.size());
            if (c.weights[row] == 0.0) {
                EXPECT_EQ(drawn[row], 0) << c.name << ", row " << row;
            } else {
                EXPECT_NEAR(share, c.shares[row], 0.01) << c.name << ", row " << row;
            }
        }
    }
}

TEST(BootstrapRows, SkipLeavesTheGeneratorAsTheDrawsDo) {
    struct Case {
        std::string name;
        BootstrapRows rows;
    };
    // 1431655766 fits only twice into the 2^32 values of an output, which leaves about a third of
    // them over. Draws that reject the surplus use a varying number of outputs, so a Skip that
    // discarded a fixed number per draw would end at another state. The whole weights 1431655765
    // and 1 give the same range.
    const std::vector<Case> cases = {
        {"uniform", BootstrapRows(37)},
        {"uniform over a range that rejects", BootstrapRows(1431655766)},
        {"whole", BootstrapRows(std::vector<double>{3, 0, 1, 2, 9})},
        {"whole over a range that rejects", BootstrapRows(std::vector<double>{1431655765, 1})},
        {"real", BootstrapRows(std::vector<double>{0.5, 0.0, 2.25, 1e-9})},
    };
    for (const Case& c : cases) {
        // No draws must leave the generator untouched; 5000 are enough for many rejections in the
        // two ranges that have them.
        for (const std::int64_t n_draws : {0, 1, 17, 5000}) {
            Generator drawn(99);
            Generator skipped(99);
            std::vector<std::int32_t> sample(static_cast<std::size_t>(n_draws));
            c.rows.Draw(drawn, sample);
            c.rows.Skip(skipped, n_draws);
            EXPECT_TRUE(drawn == skipped) << c.name << ", " << n_draws << " draws";
        }
    }
}

TEST(BootstrapRows, RefusesNegativeNonFiniteOrAllZeroWeights) {
    const char* const kNotDrawable = "sample_weight must be finite and not negative to draw bootstrap samples.";
    const char* const kNoneAbove = "sample_weight must have a weight above 0.";
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<double> weights;
        const char* message;
    };
    // -0.0 passes as zero, so in the second case it is the tiny -1e-300 at the end that must be
    // found. Weights that are all zero, or an empty list, get the other message, as they break no
    // rule on single weights but leave nothing to draw.
    const std::vector<Case> cases = {
        {"negative", {1.0, -0.5, 2.0}, kNotDrawable},
        {"negative zero is zero, a negative after it is not", {-0.0, 1.0, -1e-300}, kNotDrawable},
        {"NaN", {1.0, std::numeric_limits<double>::quiet_NaN()}, kNotDrawable},
        {"infinite", {inf, 1.0}, kNotDrawable},
        {"minus infinite", {1.0, -inf}, kNotDrawable},
        {"all zero", {0.0, 0.0, -0.0}, kNoneAbove},
        {"none", {}, kNoneAbove},
    };
    for (const Case& c : cases) {
        // The refusal comes from the constructor, so any BootstrapRows that exists has at least
        // one row it can draw.
        ExpectThrowExactly<std::invalid_argument>([&] { BootstrapRows rows(c.weights); }, c.message, c.name);
    }
}

// A saved state names the range of the draw it belongs to: the row count,
// the whole weights' sum (the same draws: weights summing to the row count
// leave the generator where the uniform draw does), or 0 for real weights.
TEST(BootstrapState, AStateOfWeightedDrawsNamesItsDrawRange) {
    const char* const kOther = "bootstrap_state was made for another seed, row count, max_samples or tree_begin.";
    // The draw ranges are 6, 0 and 6, for 4, 4 and 6 rows. In the first two the range differs from
    // the row count, so a state that named the row count instead would be refused on loading.
    const std::vector<std::vector<double>> cases = {{3, 0, 1, 2}, {0.5, 0.0, 2.25, 1.0}, {1, 1, 1, 1, 1, 1}};
    for (const std::vector<double>& weights : cases) {
        const BootstrapRows rows(weights);
        const std::string name = "draw range " + std::to_string(rows.draw_range());
        const std::string state =
            SaveBootstrapState(BootstrapGeneratorAt(8, rows, 5, 3), 8, rows.draw_range(), 5, 3);
        Generator drawn(8);
        std::vector<std::int32_t> sample(5);
        for (int t = 0; t < 3; ++t) rows.Draw(drawn, sample);
        EXPECT_TRUE(LoadBootstrapState(state, 8, rows.draw_range(), 5, 3) == drawn) << name;
        ExpectThrowExactly<std::invalid_argument>(
            [&] { LoadBootstrapState(state, 8, rows.draw_range() + 1, 5, 3); }, kOther, name);
        // The estimators' entry: the same state, and from an earlier one.
        EXPECT_EQ(BootstrapStateAt(8, static_cast<std::int64_t>(weights.size()), 5, 3, nullptr, 0, &weights), state) << name;
        const std::string at_one = BootstrapStateAt(8, static_cast<std::int64_t>(weights.size()), 5, 1, nullptr, 0,
                                                    &weights);
        EXPECT_EQ(BootstrapStateAt(8, static_cast<std::int64_t>(weights.size()), 5, 3, &at_one, 1, &weights), state)
            << name;
    }
    // Whole weights summing to 6, like six rows alike, leave the generator
    // where the uniform draw on six rows does.
    const std::vector<double> six = {3, 0, 1, 2};
    // The advance depends on the draw range alone, not on which rows the integers stand for: four
    // rows with weights summing to 6 use up the same outputs as six rows.
    EXPECT_TRUE(BootstrapGeneratorAt(8, BootstrapRows(six), 5, 3) == BootstrapGeneratorAt(8, 6, 5, 3));
}

TEST(BalancedSampleWeights, AreTheSamplesOwnClassWeightsPerRow) {
    // Labels of 7 rows over 4 classes; the sample draws rows 0 twice, 1, 3
    // three times and 2: 7 entries, classes 0 (3 entries), 1 (1) and 2 (3)
    // present, class 3 (row 6) absent.
    const LabelVector y = {0, 0, 1, 2, 1, 0, 3};
    const std::vector<std::int32_t> sample = {0, 3, 0, 1, 3, 2, 3};
    // The vector comes in with one entry and must go out with seven, one per row of y and not one
    // per entry of the sample.
    std::vector<double> weights = {5.0};  // replaced
    BalancedSampleWeights(y, sample, 4, weights);
    const double c0 = 7.0 / 9.0;  // 7 / (3 classes * 3 entries)
    const double c1 = 7.0 / 3.0;  // 7 / (3 * 1)
    const double c2 = 7.0 / 9.0;
    // Rows 4 and 5 are not in the sample but still get the weight of their class, 7/3 and 7/9,
    // since the weight is looked up by label. Row 6 gets 0 because no entry of its class was
    // drawn.
    const std::vector<double> expected = {c0, c0, c1, c2, c1, c0, 0.0};
    ASSERT_EQ(weights.size(), expected.size());
    for (std::size_t row = 0; row < expected.size(); ++row) {
        EXPECT_EQ(testing_support::Bits(weights[row]), testing_support::Bits(expected[row])) << "row " << row;
    }
    // One class present: every entry weighs 1.
    BalancedSampleWeights(y, {2, 4, 4}, 4, weights);
    // Rows 2 and 4 share class 1, so the weight is 3 / (1 class * 3 entries) = 1; the rows of the
    // classes not drawn get 0.
    EXPECT_EQ(weights, (std::vector<double>{0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0}));
}

// Rows of which class 2 is rare, so that some samples miss it.
void RareClassData(FeatureMatrix& X, LabelVector& y) {
    RandomData(21, 60, 4, X, y);
    // Class 2 is first folded into class 1 and then given to two rows of 60. A uniform sample of
    // 30 draws misses both with probability (58/60)^30, about 0.36, so among 8 trees some are
    // likely to lack the class and some to have it.
    for (auto& label : y) label = label == 2 ? 1 : label;
    y[7] = 2;
    y[41] = 2;
}

// Each tree of a forest with balanced_subsample weighs its rows by its own
// sample's balanced weights: its root weighs n / k for each of the k
// classes its n draws hold and 0 for a class they miss, and the tree is the
// one grown from that sample with those weights; so too when the samples
// are drawn in proportion to sample weights.
TEST(ForestGrowthWeights, BalancedSubsampleTreesWeighEachClassOfTheirSampleAlike) {
    FeatureMatrix X;
    LabelVector y;
    RareClassData(X, y);
    const TrainingColumns columns(X);
    ForestGrowthPlan plan = Plan(0, 8, 30, 13);
    plan.balanced_subsample = true;
    std::vector<double> draw_weights(60);
    // The weights 0.5, 1.5 and 2.5 in turn are not whole, so these samples come from the draw of
    // doubles and not from that of integers.
    for (std::size_t row = 0; row < draw_weights.size(); ++row) draw_weights[row] = 0.5 + static_cast<double>(row % 3);
    const std::vector<const std::vector<double>*> draws_by = {nullptr, &draw_weights};
    for (const std::vector<double>* sample_weight : draws_by) {
        const std::string drawn = sample_weight == nullptr ? "uniform draws" : "weighted draws";
        ForestGrowth growth(columns, y, plan, Generator(13), 2, ThreadStarter(), sample_weight);
        const std::vector<TreeRecord> trees = growth.Finish();
        // The samples are redrawn here just as the growth draws them: the same rows, the same
        // seed, and one generator running through the trees in order.
        const BootstrapRows rows = RowsToDraw(60, sample_weight);
        Generator bootstrap(13);
        std::vector<std::int32_t> sample(30);
        int missing_a_class = 0;
        for (std::int32_t t = 0; t < 8; ++t) {
            const std::string name = drawn + ", tree " + std::to_string(t);
            rows.Draw(bootstrap, sample);
            const TreeRecord& tree = trees[static_cast<std::size_t>(t)];
            ASSERT_TRUE(tree.weighted()) << name;
            std::vector<std::int32_t> per_class(3, 0);
            for (const std::int32_t row : sample) ++per_class[static_cast<std::size_t>(y[static_cast<std::size_t>(row)])];
            const auto present = static_cast<double>(
                std::count_if(per_class.begin(), per_class.end(), [](std::int32_t n) { return n > 0; }));
            missing_a_class += present < 3;
            for (std::size_t c = 0; c < 3; ++c) {
                // The first three entries of the counts are those of the root, node 0, one per
                // class. They count the entries of the sample, so they do not change with the
                // weights.
                EXPECT_EQ(tree.counts[c], per_class[c]) << name << ", class " << c;
                if (per_class[c] == 0) {
                    EXPECT_EQ(tree.class_weights[c], 0.0) << name << ", class " << c;
                } else {
                    // With all three classes in the sample each weighs 30 / 3 = 10, with two of
                    // them 15. The total is a sum of rounded row weights, hence the small
                    // tolerance.
                    EXPECT_NEAR(tree.class_weights[c], 30.0 / present, 1e-12) << name << ", class " << c;
                }
            }
            std::vector<double> weights;
            BalancedSampleWeights(y, sample, 3, weights);
            Generator rng(TreeGrowthSeed(13, t));
            // Regrown outside the forest from the sample, the balanced weights and the tree's own
            // seed. It must match exactly, class weights included, so the forest may add nothing
            // else that affects a tree.
            const TreeRecord alone =
                GrowCheckedTree(columns, y, sample, 3, plan.params, &rng, nullptr, nullptr, &weights);
            ExpectSameTree(TreeOfRecord(tree), TreeOfRecord(alone), name);
            EXPECT_TRUE(alone.class_weights == tree.class_weights) << name;
        }
        // Both kinds of sample must turn up, or one of the two branches above would have gone
        // unchecked.
        EXPECT_GT(missing_a_class, 0) << drawn;
        EXPECT_LT(missing_a_class, 8) << drawn;
    }
}

// A forest's sample_weight: with bootstrap, what the samples are drawn in
// proportion to (trees unweighted); without, every tree's row weights.
// Weights all 1 are no weights at all: the unweighted forest, no class
// weights kept.
TEST(ForestGrowthWeights, SampleWeightsDrawTheSamplesOrWeighEveryTreesRows) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(23, 50, 5, X, y);
    const TrainingColumns columns(X);
    std::vector<double> weights(50);
    // The weights run through 0, 0.75, 1.5, 2.25 and 3, so a fifth of the rows weigh nothing and
    // the draw is the one of doubles.
    for (std::size_t row = 0; row < weights.size(); ++row) weights[row] = static_cast<double>(row % 5) * 0.75;
    const std::vector<double> ones(50, 1.0);
    for (const bool bootstrap : {true, false}) {
        const std::string name = bootstrap ? "bootstrap" : "no bootstrap";
        ForestGrowthPlan plan = Plan(0, 4, 45, 31);
        plan.bootstrap = bootstrap;
        ForestGrowth weighted_growth(columns, y, plan, Generator(31), 2, ThreadStarter(), &weights);
        const std::vector<TreeRecord> weighted = weighted_growth.Finish();
        const BootstrapRows rows(weights);
        Generator sampler(31);
        // Without bootstrap the sample stays empty, which is how GrowCheckedTree is told to grow
        // on the rows as they are.
        std::vector<std::int32_t> sample(bootstrap ? 45 : 0);
        for (std::int32_t t = 0; t < 4; ++t) {
            const std::string tree_name = name + ", tree " + std::to_string(t);
            if (bootstrap) rows.Draw(sampler, sample);
            Generator rng(TreeGrowthSeed(31, t));
            // The weights take effect in one place: with bootstrap they have already shaped the
            // sample, and passing them here as well would count them twice.
            const TreeRecord alone = GrowCheckedTree(columns, y, sample, 3, plan.params, &rng, nullptr, nullptr,
                                                     bootstrap ? nullptr : &weights);
            const TreeRecord& tree = weighted[static_cast<std::size_t>(t)];
            EXPECT_EQ(tree.weighted(), !bootstrap) << tree_name;
            ExpectSameTree(TreeOfRecord(tree), TreeOfRecord(alone), tree_name);
            EXPECT_TRUE(tree.class_weights == alone.class_weights) << tree_name;
        }

        ForestGrowth ones_growth(columns, y, plan, Generator(31), 2, ThreadStarter(), &ones);
        const std::vector<TreeRecord> with_ones = ones_growth.Finish();
        ForestGrowth plain_growth(columns, y, plan, Generator(31), 2);
        const std::vector<TreeRecord> plain = plain_growth.Finish();
        ASSERT_EQ(with_ones.size(), plain.size()) << name;
        for (std::size_t t = 0; t < plain.size(); ++t) {
            // A tree must not merely come out alike: it may keep no class weights, so that a
            // forest with weights of 1 is stored like one without any.
            EXPECT_FALSE(with_ones[t].weighted()) << name;
            ExpectSameTree(TreeOfRecord(with_ones[t]), TreeOfRecord(plain[t]), name + ", ones");
        }
    }
}

// Weights a bootstrap cannot draw by are refused before any worker starts;
// without bootstrap the same weights are every tree's row weights.
TEST(ForestGrowthWeights, WeightsNoSampleCanBeDrawnByAreRefusedBeforeAnyThreadStarts) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(27, 30, 5, X, y);
    const TrainingColumns columns(X);
    std::vector<double> negative(30, 1.0);
    negative[6] = -0.25;
    const std::vector<double> zeros(30, 0.0);
    // Allows 8 threads where 2 are asked for, so a start would succeed and be counted. The count
    // of 0 below therefore shows that the weights are checked first.
    const RefusingStarter starter{8};
    const std::size_t threads = ProcessThreads();
    ExpectThrowExactly<std::invalid_argument>(
        [&] { ForestGrowth growth(columns, y, Plan(0, 3, 20, 4), Generator(4), 2, starter, &negative); },
        "sample_weight must be finite and not negative to draw bootstrap samples.");
    ExpectThrowExactly<std::invalid_argument>(
        [&] { ForestGrowth growth(columns, y, Plan(0, 3, 20, 4), Generator(4), 2, starter, &zeros); },
        "sample_weight must have a weight above 0.");
    EXPECT_EQ(starter.started->load(), 0);
    EXPECT_EQ(ProcessThreads(), threads);

    ForestGrowthPlan plan = Plan(0, 3, 20, 4);
    plan.bootstrap = false;
    // Without bootstrap no sample is drawn, so any generator will do here.
    ForestGrowth growth(columns, y, plan, Generator(), 2, ThreadStarter(), &negative);
    const std::vector<TreeRecord> trees = growth.Finish();
    for (const TreeRecord& tree : trees) {
        ASSERT_TRUE(tree.weighted());
        // 29 rows of weight 1 and one of -0.25 give 28.75. All partial sums are exact in binary,
        // so the equality needs no tolerance.
        EXPECT_EQ(NodeWeight(tree, 0), 28.75);
    }
}

TEST(GrowthArgumentsWeights, RefusesBadSampleWeightsAndFractionsWithTheirMessages) {
    FeatureMatrix X;
    LabelVector y;
    RandomData(25, 20, 5, X, y);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> good(20, 0.5);
    const auto with = [&good](std::size_t row, double w) {
        std::vector<double> weights = good;
        weights[row] = w;
        return weights;
    };
    struct Case {
        std::string name;
        std::vector<double> weights;
        bool bootstrap;
        double fraction;
        const char* message;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"one short", std::vector<double>(19, 1.0), false, 0.0, "sample_weight must hold one weight per row of X."},
        {"one over", std::vector<double>(21, 1.0), true, 0.0, "sample_weight must hold one weight per row of X."},
        {"NaN", with(3, nan), false, 0.0, "sample_weight must be finite."},
        {"infinite", with(0, inf), true, 0.0, "sample_weight must be finite."},
        {"minus infinite", with(19, -inf), false, 0.0, "sample_weight must be finite."},
        {"all zero", std::vector<double>(20, 0.0), false, 0.0, "sample_weight must have a weight other than 0."},
        {"all zero, signed", std::vector<double>(20, -0.0), true, 0.0, "sample_weight must have a weight other than 0."},
        {"negative with bootstrap", with(4, -1.0), true, 0.0,
         "sample_weight must not be negative where bootstrap samples are drawn by it."},
        {"negative without bootstrap", with(4, -1.0), false, 0.0, nullptr},
        {"fraction below 0", good, false, -0.01, "min_weight_fraction_leaf must be between 0 and 0.5."},
        {"fraction above 0.5", good, true, 0.5000001, "min_weight_fraction_leaf must be between 0 and 0.5."},
        {"fraction NaN", good, false, nan, "min_weight_fraction_leaf must be between 0 and 0.5."},
        {"fraction 0.5", good, true, 0.5, nullptr},
        {"fraction 0", good, false, 0.0, nullptr},
    };
    for (const Case& c : cases) {
        GrowthArguments args = ForestArguments(3, c.bootstrap, 9);
        args.max_samples = 15;
        // The arguments hold a pointer and not a copy, so the weights must live until the plan is
        // made; here they belong to the case.
        args.sample_weight = &c.weights;
        args.min_weight_fraction_leaf = c.fraction;
        args.balanced_subsample = c.bootstrap;
        if (c.message == nullptr) {
            const ForestGrowthPlan plan = MakeGrowthPlan(args, X.size(), 5, y);
            EXPECT_EQ(plan.params.min_weight_fraction_leaf, c.fraction) << c.name;
            EXPECT_EQ(plan.balanced_subsample, c.bootstrap) << c.name;
        } else {
            ExpectThrowExactly<std::invalid_argument>([&] { MakeGrowthPlan(args, X.size(), 5, y); }, c.message,
                                                      c.name);
        }
    }
    // The same checks guard the other entries that take the weights, before
    // they change anything: out-of-bag votes keep what their outputs held.
    const ForestModel model = GrownModel(X, y, ForestArguments(3, true, 9));
    std::vector<double> flat;
    for (const auto& row : X) flat.insert(flat.end(), row.begin(), row.end());
    const DenseMatrix dense = RowMajor(flat, X.size(), 5);
    for (const Case& c : cases) {
        // The names of the cases steer this loop: those that begin with "fraction" are skipped, as
        // neither call below takes a fraction, and one name is matched in full. Renaming a case
        // changes what is checked here.
        const bool about_weights = c.name.rfind("fraction", 0) != 0;
        const bool negative_accepted = c.name == "negative without bootstrap";
        // What is left are the cases with bad weights, plus the one with a negative weight that a
        // growth without bootstrap accepts.
        if (!about_weights || (c.message == nullptr && !negative_accepted)) continue;
        // Both draw rows by the weights, so negative ones are refused too.
        std::vector<double> proba = {0.25, 0.5};
        // Values and sizes that no result for 20 rows and 3 classes could have, so a call that
        // cleared or resized its outputs before the check would be noticed.
        std::vector<std::int64_t> n_oob = {7};
        const char* message = negative_accepted
                                  ? "sample_weight must not be negative where bootstrap samples are drawn by it."
                                  : c.message;
        ExpectThrowExactly<std::invalid_argument>([&] { OobDecision(model, dense, 1, proba, n_oob, &c.weights); },
                                                  message, c.name);
        EXPECT_EQ(proba, (std::vector<double>{0.25, 0.5})) << c.name;
        EXPECT_EQ(n_oob, (std::vector<std::int64_t>{7})) << c.name;
        ExpectThrowExactly<std::invalid_argument>(
            [&] { BootstrapStateAt(9, static_cast<std::int64_t>(X.size()), 15, 2, nullptr, 0, &c.weights); },
            message, c.name);
    }
    const std::vector<double> negative = with(4, -1.0);
    // The last argument tells whether rows are drawn by the weights: the same negative weight is
    // allowed as a row weight and refused as a share of the draws.
    EXPECT_NO_THROW(CheckSampleWeights(negative, 20, false));
    ExpectThrowExactly<std::invalid_argument>(
        [&] { CheckSampleWeights(negative, 20, true); },
        "sample_weight must not be negative where bootstrap samples are drawn by it.");
}

}  // namespace
}  // namespace quelm
