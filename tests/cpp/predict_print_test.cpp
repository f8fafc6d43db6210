// Walking a tree to classify rows, the majority class of a leaf, and the
// fixed text form of a tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quelm/decision_tree.h"
#include "quelm/decision_tree_classifier.h"
#include "quelm/print_tree.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::ExpectThrowExactly;
using testing_support::MakeInner;
using testing_support::MakeLeaf;

// Both texts are compared with what the thrown std::logic_error says, so a change of wording in
// the library has to be made here as well.
const char* const kNotBuiltForPrediction =
    "Decision tree must be built with BuildTree method before predictions can be made.";
const char* const kNotBuiltForPrinting = "Decision tree must be built before it can be printed.";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Puts hand-made nodes straight into a classifier without growing it, so a test can build shapes
// that growth would not give. A node's place in the list is its id: child ids 1 and 2 mean the
// second and third entries, and reordering the list breaks the links. Passing false for is_built
// leaves nodes in a tree that counts as unbuilt.
DecisionTreeClassifier WithTree(std::vector<Node> nodes, bool is_built = true) {
    DecisionTreeClassifier clf;
    clf.tree.nodes = std::move(nodes);
    clf.tree.is_built = is_built;
    return clf;
}

// Root tests feature 0 against 2.5; its right child tests feature 1
// against -1.0. Leaves 1, 3 and 4 predict classes 0, 1 and 2.
DecisionTreeClassifier TwoLevelTree() {
    // Each inner node's counts are the sum of its children's: {5, 4, 6} is {5, 0, 0} plus {0, 4,
    // 6}. Each leaf holds a single class, which makes its prediction plain.
    return WithTree({
        MakeInner(-1, false, 0, 2.5, 1, 2, {5, 4, 6}),
        MakeLeaf(0, true, {5, 0, 0}),
        MakeInner(0, false, 1, -1.0, 3, 4, {0, 4, 6}),
        MakeLeaf(2, true, {0, 4, 0}),
        MakeLeaf(2, false, {0, 0, 6}),
    });
}

// One row and the id of the leaf it must end in; the name is shown when the check fails.
struct WalkCase {
    std::string name;
    std::vector<double> row;
    std::int32_t leaf;
};

TEST(FindLeaves, ComparisonRules) {
    // A value goes left when it is at or below the threshold, and right otherwise. NaN compares
    // false with everything, so it goes right: {NaN, -5.0} passes node 0 to node 2, where -5.0 <=
    // -1.0 sends it left to leaf 3. The row {1.0} has no feature 1, but it stops at leaf 1 before
    // node 2 could ask for it.
    const std::vector<WalkCase> cases = {
        {"equal to the threshold goes left", {2.5, 0.0}, 1},
        {"just above the threshold goes right", {std::nextafter(2.5, 3.0), 0.0}, 4},
        {"equal at the second node goes left", {3.0, -1.0}, 3},
        {"NaN goes right", {kNaN, -5.0}, 3},
        {"NaN goes right at every node", {kNaN, kNaN}, 4},
        {"-inf goes left", {-kInf, kNaN}, 1},
        {"+inf goes right", {kInf, -kInf}, 3},
        {"a left walk reads only feature 0", {1.0}, 1},
        {"longer rows are fine", {9.0, -9.0, 123.0, 4.0}, 3},
    };
    const DecisionTreeClassifier clf = TwoLevelTree();
    FeatureMatrix rows;
    std::vector<std::int32_t> expected;
    for (const WalkCase& c : cases) {
        // Each row is first walked alone, so a failure names its case. The braces make a list with
        // the one element c.leaf; parentheses would make a list of c.leaf zeros.
        EXPECT_EQ(clf.tree.find_leaves({c.row}), std::vector<std::int32_t>{c.leaf}) << c.name;
        rows.push_back(c.row);
        expected.push_back(c.leaf);
    }
    // All rows at once, in row order; and their classes.
    EXPECT_EQ(clf.tree.find_leaves(rows), expected);
    LabelVector classes;
    // Leaf ids become classes by the single class each leaf holds: leaf 1 gives 0, leaf 3 gives 1
    // and leaf 4 gives 2.
    for (const std::int32_t leaf : expected) classes.push_back(leaf == 1 ? 0 : leaf == 3 ? 1 : 2);
    EXPECT_EQ(clf.predict_classes(rows), classes);
}

TEST(FindLeaves, NaNThresholdSendsEveryValueRight) {
    // No value is <= NaN, so even -inf goes right to node 2. A walk written the other way round,
    // going right only when value > threshold, would send all four rows left and fail here.
    const DecisionTreeClassifier clf =
        WithTree({MakeInner(-1, false, 0, kNaN, 1, 2, {1, 1}), MakeLeaf(0, true, {1, 0}), MakeLeaf(0, false, {0, 1})});
    // The extra parentheses around the expected vector keep the macro from splitting its arguments
    // at the commas inside the braces.
    EXPECT_EQ(clf.tree.find_leaves({{-kInf}, {0.0}, {kNaN}, {kInf}}), (std::vector<std::int32_t>{2, 2, 2, 2}));
}

TEST(MajorityClass, LowestLabelAmongEqualCounts) {
    struct Case {
        std::vector<std::int32_t> value;
        std::int32_t expected;
    };
    // A later class wins only with a strictly larger count: in {3, 9, 9, 9} class 1 beats class 0,
    // and classes 2 and 3 merely equal it. Starting from class 0 also settles the cases with
    // nothing to compare, so all zeros and an empty list both give 0.
    const std::vector<Case> cases = {{{2, 5, 5}, 1}, {{4, 4}, 0},    {{0, 0, 0}, 0},       {{}, 0},
                                     {{1}, 0},       {{0, 0, 7}, 2}, {{3, 9, 9, 9}, 1},    {{0, 1, 0, 1}, 1},
                                     {{6, 2, 7}, 2}, {{7, 2, 6}, 0}, {{0, 0, 0, 0, 1}, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(MajorityClass(c.value), c.expected) << ::testing::PrintToString(c.value);
        // The same through a single-leaf classifier, for rows of any length.
        const DecisionTreeClassifier clf = WithTree({MakeLeaf(-1, false, c.value)});
        // The root is itself a leaf, so no feature is read and the empty row is as good as the
        // others. All three rows get the same class.
        EXPECT_EQ(clf.predict_classes({{}, {1.0}, {kNaN, 2.0, 3.0}}), LabelVector(3, c.expected))
            << ::testing::PrintToString(c.value);
    }
}

TEST(PredictClasses, EmptyRowsOnABuiltTree) {
    EXPECT_TRUE(TwoLevelTree().predict_classes({}).empty());
    // A tree marked as built but without nodes still answers an empty batch, because no walk
    // starts. It is the first row that would need a root.
    EXPECT_TRUE(WithTree({}).predict_classes({}).empty());
}

TEST(PredictClasses, RefusesATreeThatIsNotBuilt) {
    const DecisionTreeClassifier fresh;
    // The built flag is checked before the rows are looked at, so even an empty batch is refused
    // instead of returning an empty result.
    ExpectThrowExactly<std::logic_error>([&] { fresh.predict_classes({}); }, kNotBuiltForPrediction, "empty rows");
    ExpectThrowExactly<std::logic_error>([&] { fresh.predict_classes({{1.0}}); }, kNotBuiltForPrediction, "one row");
    // Nodes alone do not make a tree built.
    const DecisionTreeClassifier unbuilt = WithTree({MakeLeaf(-1, false, {1})}, false);
    ExpectThrowExactly<std::logic_error>([&] { unbuilt.predict_classes({{1.0}}); }, kNotBuiltForPrediction);
}

// The three-node example: root, left leaf, right leaf.
const char* const kExampleText =
    "=============================\n"
    "node id: 0\n"
    "parent id: -1\n"
    "criterion: 0.5\n"
    "n_samples: 4\n"
    "is leaf: 0\n"
    "is left: 0\n"
    "feature: 0\n"
    "threshold: 2.5\n"
    "left child id: 1\n"
    "right child id: 2\n"
    "value: [ 2 2 ]\n"
    "=============================\n"
    "node id: 1\n"
    "parent id: 0\n"
    "criterion: 0\n"
    "n_samples: 2\n"
    "is leaf: 1\n"
    "is left: 1\n"
    "value: [ 2 0 ]\n"
    "=============================\n"
    "node id: 2\n"
    "parent id: 0\n"
    "criterion: 0\n"
    "n_samples: 2\n"
    "is leaf: 1\n"
    "is left: 0\n"
    "value: [ 0 2 ]\n"
    "=============================\n";

// The root's impurity is set by hand to 0.5, the Gini value of counts {2, 2}: 1 - 0.25 - 0.25. The
// leaves are pure and print 0.
DecisionTreeClassifier ExampleTree() {
    Node root = MakeInner(-1, false, 0, 2.5, 1, 2, {2, 2});
    root.impurity = 0.5;
    return WithTree({root, MakeLeaf(0, true, {2, 0}), MakeLeaf(0, false, {0, 2})});
}

TEST(PrintTree, ExampleToAStream) {
    std::ostringstream out;
    ExampleTree().print_tree(out);
    EXPECT_EQ(out.str(), kExampleText);
}

TEST(PrintTree, ExampleToTheProcessStandardOutput) {
    // The tree is made before the capture starts, so only what print_tree writes is compared.
    // GetCapturedStdout also ends the capture, which has to happen before another one can begin.
    const DecisionTreeClassifier clf = ExampleTree();
    ::testing::internal::CaptureStdout();
    clf.print_tree();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kExampleText);
}

TEST(PrintTree, GrownTreeOfTheExample) {
    DecisionTreeClassifier clf;
    // Growing must lead to the same text as the hand-made tree. The labels change between 2.0 and
    // 3.0, whose midpoint is the threshold 2.5, and both sides are pure, so growth ends after
    // three nodes.
    clf.BuildTree({{1.0}, {2.0}, {3.0}, {4.0}}, {0, 0, 1, 1});
    std::ostringstream out;
    clf.print_tree(out);
    EXPECT_EQ(out.str(), kExampleText);
}

TEST(PrintTree, RefusesATreeThatIsNotBuiltAndPrintsNothing) {
    const DecisionTreeClassifier fresh;
    std::ostringstream out;
    // Not even the first separator may reach the stream: the refusal comes before any output, both
    // for a given stream and for standard output.
    ExpectThrowExactly<std::logic_error>([&] { fresh.print_tree(out); }, kNotBuiltForPrinting);
    EXPECT_EQ(out.str(), "");
    ::testing::internal::CaptureStdout();
    ExpectThrowExactly<std::logic_error>([&] { fresh.print_tree(); }, kNotBuiltForPrinting);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A node list and the whole text it must print, including the closing separator.
struct PrintCase {
    std::string name;
    std::vector<Node> nodes;
    std::string text;
};

// A root that is a leaf, for one-node trees: parent -1 and not a left child, with the impurity the
// case wants to see printed.
Node Leaf(double impurity, std::vector<std::int32_t> value) {
    Node node = MakeLeaf(-1, false, std::move(value));
    node.impurity = impurity;
    return node;
}

// The eight lines of a lone leaf, starting with its separator. The separator that closes the whole
// print is left to the caller, which makes nine lines for a one-leaf tree.
std::string LeafBlock(const std::string& criterion, const std::string& n_samples, const std::string& value_line) {
    return "=============================\nnode id: 0\nparent id: -1\ncriterion: " + criterion +
           "\nn_samples: " + n_samples + "\nis leaf: 1\nis left: 0\n" + value_line + "\n";
}

TEST(PrintTree, FormatsTable) {
    const std::string sep = "=============================\n";
    // The split fields are filled with values that would be noticed in the output; a leaf's block
    // has to leave them out whatever they hold.
    Node leaf_with_fields = Leaf(0.0, {1});
    leaf_with_fields.split_feature = 3;
    leaf_with_fields.threshold = 1.25;
    leaf_with_fields.left_child_id = 7;
    leaf_with_fields.right_child_id = 8;
    // Six significant digits turn 1234567.0 into 1.23457e+06 and 0.1234567 into 0.123457.
    Node inner = MakeInner(-1, false, 12, 1234567.0, 1, 2, {1, 1});
    inner.impurity = 0.1234567;
    // The child ids point at no node, yet the expected text has one block and no error: printing
    // goes through the node list and does not follow links. Negative zero keeps its sign and
    // prints as -0.
    Node odd = MakeInner(-1, false, -3, 0.00001, -20, 2147483647, {});
    odd.n_samples = -7;
    odd.impurity = -0.0;
    // Each number in a value list is followed by a space, so an empty list reads "[ ]". A tree
    // with no nodes prints just the closing separator.
    const std::vector<PrintCase> cases = {
        {"no nodes", {}, sep},
        {"single leaf: nine lines", {Leaf(0.0, {3, 0, 1})}, LeafBlock("0", "4", "value: [ 3 0 1 ]") + sep},
        {"empty value list", {Leaf(0.0, {})}, LeafBlock("0", "0", "value: [ ]") + sep},
        {"a leaf never prints its split fields", {leaf_with_fields}, LeafBlock("0", "1", "value: [ 1 ]") + sep},
        {"six significant digits", {Leaf(0.4444444, {2})}, LeafBlock("0.444444", "2", "value: [ 2 ]") + sep},
        {"small impurity in exponent form", {Leaf(0.00001, {2})}, LeafBlock("1e-05", "2", "value: [ 2 ]") + sep},
        {"inner node formats",
         {inner, MakeLeaf(0, true, {1, 0}), MakeLeaf(0, false, {0, 1})},
         sep + "node id: 0\nparent id: -1\ncriterion: 0.123457\nn_samples: 2\nis leaf: 0\nis left: 0\n"
               "feature: 12\nthreshold: 1.23457e+06\nleft child id: 1\nright child id: 2\nvalue: [ 1 1 ]\n" +
             sep + "node id: 1\nparent id: 0\ncriterion: 0\nn_samples: 1\nis leaf: 1\nis left: 1\nvalue: [ 1 0 ]\n" +
             sep + "node id: 2\nparent id: 0\ncriterion: 0\nn_samples: 1\nis leaf: 1\nis left: 0\nvalue: [ 0 1 ]\n" +
             sep},
        {"negative integers print as they are",
         {odd},
         sep + "node id: 0\nparent id: -1\ncriterion: -0\nn_samples: -7\nis leaf: 0\nis left: 0\n"
               "feature: -3\nthreshold: 1e-05\nleft child id: -20\nright child id: 2147483647\nvalue: [ ]\n" +
             sep},
    };
    for (const PrintCase& c : cases) {
        std::ostringstream out;
        WithTree(c.nodes).print_tree(out);
        EXPECT_EQ(out.str(), c.text) << c.name;
    }
}

// A string buffer that records how much text it held at every flush.
class FlushRecorder : public std::stringbuf {
public:
    std::vector<std::size_t> flushed_at;

protected:
    // std::ostream::flush arrives here through pubsync. The size is noted before the base class is
    // called, and the base result is passed on because a -1 would set badbit on the stream.
    int sync() override {
        flushed_at.push_back(str().size());
        return std::stringbuf::sync();
    }
};

TEST(PrintTree, FlushesAfterEveryLineAndLeavesTheStreamFormatAlone) {
    FlushRecorder buffer;
    std::ostream out(&buffer);
    // Taken before printing, to show below that the number format is not left changed for the
    // stream's next user.
    const auto flags = out.flags();
    const auto precision = out.precision();
    ExampleTree().print_tree(out);
    const std::string text = buffer.str();
    // Stops the test on a mismatch, since the line ends below are worked out from this text.
    ASSERT_EQ(text, kExampleText);
    std::vector<std::size_t> line_ends;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // After the newline at index k is written the buffer holds k + 1 characters, which is the
        // size a flush at that point records.
        if (text[k] == '\n') line_ends.push_back(k + 1);
    }
    // Twelve lines for the root, eight for each of the two leaves and the closing separator: 12 +
    // 8 + 8 + 1 = 29.
    EXPECT_EQ(line_ends.size(), 29u);
    // Equal lists mean exactly one flush after each line: none is missing, none falls inside a
    // line and there is no extra one at the end.
    EXPECT_EQ(buffer.flushed_at, line_ends);
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.precision(), precision);
}

// A string buffer that refuses every write while `refuse` is set, as a
// closed descriptor or a full disk would.
class RefusingBuffer : public std::stringbuf {
public:
    bool refuse = false;

protected:
    // Reporting 0 characters written makes the stream set its error state, as a short write would.
    // Strings come in here, while single characters can come through overflow, so both have to
    // refuse.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return refuse ? 0 : std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override { return refuse ? traits_type::eof() : std::stringbuf::overflow(c); }
};

TEST(PrintTree, FailedWriteThrowsAndTheNextWriteWorks) {
    RefusingBuffer buffer;
    std::ostream out(&buffer);
    buffer.refuse = true;
    bool thrown = false;
    try {
        ExampleTree().print_tree(out);
    } catch (const std::ios_base::failure& e) {
        thrown = true;
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // standard library may add its own error text after the message given to
        // std::ios_base::failure.
        EXPECT_EQ(std::string(e.what()).rfind(kWriteTreeFailedMessage, 0), 0u) << e.what();
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(out.good());  // the state is left clear for the next writer
    buffer.refuse = false;
    ExampleTree().print_tree(out);
    // The buffer holds the text once, so the refused attempt left nothing in it.
    EXPECT_EQ(buffer.str(), kExampleText);
}

TEST(PrintTree, WritesToAStreamLeftFailedByAnEarlierWriter) {
    std::ostringstream out;
    // With badbit set, inserts into the stream do nothing. Printing therefore has to clear the old
    // state first, or the text would be lost silently.
    out.setstate(std::ios_base::badbit);
    ExampleTree().print_tree(out);
    EXPECT_EQ(out.str(), kExampleText);
    EXPECT_TRUE(out.good());
}

}  // namespace
}  // namespace quelm
