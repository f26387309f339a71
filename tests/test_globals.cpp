// The node registry, in a serial binary. CTest runs it a second time under a leak checker, so a
// matrix or node that clear_nodes fails to release shows up as a leak, and one released twice as
// an invalid free.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "abstractmatrix.h"
#include "globals.h"

namespace {

static_assert(!std::is_copy_constructible_v<Node> && !std::is_copy_assignable_v<Node>,
              "a copy of a node would delete its matrices a second time");
static_assert(sizeof(Node::opaque) == 8, "opaque is an 8-byte value");

// Every destruction of a test matrix or of a node's callable, in order.
std::vector<std::string> destroyed;

class LoggedMatrix : public AbstractMatrix {
public:
    explicit LoggedMatrix(std::string label) : name(std::move(label)) {}
    ~LoggedMatrix() override { destroyed.push_back(name); }
    int numRows() const override { return 1; }
    int numCols() const override { return 1; }
    double get(int, int) const override { return 0.0; }
    void set(int, int, double) override {}

private:
    std::string name;
};

// Logs when the last copy of the callable that holds it is destroyed.
struct LoggedGuard {
    std::string name;
    ~LoggedGuard() { destroyed.push_back(name); }
};

std::function<void()> loggedAction(const std::string& name) {
    auto guard = std::make_shared<LoggedGuard>();
    guard->name = name;
    return [guard] {};
}

// A node named n owning the matrices "n.first" and "n.second" and the callable "n.action".
Node* makeNode(const std::string& name) {
    Node* node = new Node;
    node->firstMatrix = new LoggedMatrix(name + ".first");
    node->secondMatrix = new LoggedMatrix(name + ".second");
    node->action = loggedAction(name + ".action");
    return node;
}

int timesDestroyed(const std::string& name) {
    return static_cast<int>(std::count(destroyed.begin(), destroyed.end(), name));
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        clear_nodes();
        destroyed.clear();
    }
    void TearDown() override { clear_nodes(); }
};

TEST_F(Registry, ClearOnAnEmptyListDoesNothing) {
    clear_nodes();
    EXPECT_TRUE(all_nodes.empty());
    EXPECT_TRUE(destroyed.empty());
}

TEST_F(Registry, PushAppendsUnchangedAndClearDeletesInListOrder) {
    Node* a = makeNode("a");
    Node* b = makeNode("b");
    push_node(a);
    push_node(nullptr);
    push_node(b);
    EXPECT_EQ(all_nodes, (std::vector<Node*>{a, nullptr, b}));
    EXPECT_TRUE(destroyed.empty());

    // First to last, nulls skipped; within a node the first matrix, the second, then the callable.
    clear_nodes();
    EXPECT_TRUE(all_nodes.empty());
    const std::vector<std::string> expected = {"a.first", "a.second", "a.action",
                                               "b.first", "b.second", "b.action"};
    EXPECT_EQ(destroyed, expected);
}

TEST_F(Registry, NullEntriesAndNullMatricesAreSkipped) {
    for (int n = 0; n < 3; ++n) {
        push_node(nullptr);
    }
    clear_nodes();
    EXPECT_TRUE(all_nodes.empty());

    Node* bare = new Node;
    bare->action = loggedAction("bare.action");
    push_node(bare);
    push_node(new Node);  // no matrices, no callable
    clear_nodes();
    EXPECT_EQ(destroyed, (std::vector<std::string>{"bare.action"}));
}

TEST_F(Registry, LinksAreNotOwned) {
    Node* listed = makeNode("listed");
    Node* unlisted = makeNode("unlisted");
    Node* both = makeNode("both");
    listed->links = {unlisted, both};
    both->links = {listed, unlisted};
    push_node(listed);
    push_node(both);
    clear_nodes();

    // Each listed node's matrices go exactly once; the node reached only through links stays.
    for (const char* name : {"listed.first", "listed.second", "both.first", "both.second"}) {
        EXPECT_EQ(timesDestroyed(name), 1) << name;
    }
    EXPECT_EQ(timesDestroyed("unlisted.first"), 0);
    EXPECT_EQ(timesDestroyed("unlisted.second"), 0);
    EXPECT_EQ(unlisted->firstMatrix->numRows(), 1);  // still alive

    // It is still the caller's, to delete like any node.
    delete unlisted;
    EXPECT_EQ(timesDestroyed("unlisted.first"), 1);
    EXPECT_EQ(timesDestroyed("unlisted.second"), 1);
}

TEST_F(Registry, KeepsItsCapacityAndNodesPushedAfterAClearStay) {
    for (int n = 0; n < 5; ++n) {
        push_node(makeNode("old" + std::to_string(n)));
    }
    const std::size_t capacity = all_nodes.capacity();
    clear_nodes();
    EXPECT_EQ(all_nodes.size(), 0u);
    EXPECT_EQ(all_nodes.capacity(), capacity);
    EXPECT_EQ(destroyed.size(), 15u);

    push_node(makeNode("new"));
    EXPECT_EQ(all_nodes.size(), 1u);
    EXPECT_EQ(timesDestroyed("new.first"), 0);
    clear_nodes();
    EXPECT_EQ(timesDestroyed("new.first"), 1);
    EXPECT_EQ(timesDestroyed("new.second"), 1);
}

// Ends the process with status 3 if it is ever destroyed.
class ExitOnDelete : public LoggedMatrix {
public:
    ExitOnDelete() : LoggedMatrix("exit") {}
    ~ExitOnDelete() override { std::_Exit(3); }
};

// Leaks on purpose, so the leak-checked run leaves it out.
TEST(RegistryAtExitDeathTest, ListedNodesAreNotDeletedAtExit) {
    EXPECT_EXIT(
        {
            Node* node = new Node;
            node->firstMatrix = new ExitOnDelete;
            push_node(node);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
