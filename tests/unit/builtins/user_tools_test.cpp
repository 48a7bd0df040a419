#include "builtins/user_tools.h"

#include <string>

#include <gtest/gtest.h>

#include "tool_test_util.h"

using tooltest::Call;
using tooltest::Result;

namespace {

struct Bridge {
    std::string question, options, answer = "blue";
    // Kept apart from options because ask stores a null pointer as an empty string, which would
    // hide the difference.
    bool has_options = false;
    int rc = 0;
    int calls = 0;
    std::string todo;
};

int ask(const char *q, const char *options, char *answer, size_t cap, void *data)
{
    Bridge *b = static_cast<Bridge *>(data);
    b->calls++;
    b->question = q;
    b->has_options = options != nullptr;
    b->options = options ? options : "";
    // The answer is written even when rc reports failure, so the dismissal check also shows that
    // the tool ignores a filled buffer.
    snprintf(answer, cap, "%s", b->answer.c_str());
    return b->rc;
}

void todo(const char *text, void *data) { static_cast<Bridge *>(data)->todo = text; }

} // namespace

TEST(TodoWrite, NormalisesAndCounts)
{
    // The summary counts only lines that keep some text. In "marks", X is done, the three marks -
    // / > are in progress, and the unknown ? falls back to open, giving 1/6 done and 3 in
    // progress.
    struct Case {
        const char *name;
        std::string in, want;
    } cases[] = {
        {"three kinds", "- [x] build\n* [~] test\nship it\n",
         "todo list updated: 1/3 done, 1 in progress\n[x] build\n[~] test\n[ ] ship it\n"},
        {"marks", "[X] a\n[-] b\n[/] c\n[>] d\n[?] e\n[ ] f\n",
         "todo list updated: 1/6 done, 3 in progress\n[x] a\n[~] b\n[~] c\n[~] d\n[ ] e\n[ ] f\n"},
        {"blank and mark-only lines", "\n  \t\n[x]\n[ ]   \n  [x]   done  \r\n",
         "todo list updated: 1/1 done, 0 in progress\n[x] done\n"},
        {"dash kept without space", "-item\n-\n*\n", "todo list updated: 0/3 done, 0 in progress\n[ ] -item\n[ ] -\n[ ] *\n"},
        {"dash then text", "- plain\n", "todo list updated: 0/1 done, 0 in progress\n[ ] plain\n"},
        {"short bracket", "[x\n", "todo list updated: 0/1 done, 0 in progress\n[ ] [x\n"},
    };
    for (auto &c : cases) {
        // A fresh Bridge per case keeps an earlier list from satisfying a later check.
        Bridge b;
        Call call("todo_write", {{"todos", c.in}});
        ToolEnv env = {};
        env.todo = todo;
        env.todo_data = &b;
        Result r;
        ASSERT_EQ(todo_write_tool(&env, call.get(), &r.r), 0);
        EXPECT_EQ(r.text(), c.want) << c.name;
        EXPECT_EQ(r.r.is_error, 0);
        // The callback gets the list without the summary line, so the expected text is cut after
        // its first newline.
        EXPECT_EQ(b.todo, c.want.substr(c.want.find('\n') + 1)) << c.name;
    }
}

TEST(TodoWrite, Errors)
{
    ToolEnv env = {};
    Call none("todo_write", {});
    Result r;
    todo_write_tool(&env, none.get(), &r.r);
    EXPECT_EQ(r.text(), "error: missing todos");
    // A blank line and a bare mark both yield no item, so the input is non-empty yet the list is
    // empty.
    Call empty("todo_write", {{"todos", " \n[x]\n"}});
    Result e;
    todo_write_tool(&env, empty.get(), &e.r);
    EXPECT_EQ(e.text(), "error: no todo items (one per line: `[ ] task`)");
    EXPECT_EQ(e.r.is_error, 1);
}

TEST(AskUser, BridgeAndHeadless)
{
    Call q("ask_user", {{"question", "Which colour?"}, {"options", "red\nblue"}});
    ToolEnv env = {};
    Result headless;
    ask_user_tool(&env, q.get(), &headless.r);
    EXPECT_EQ(headless.text(), "error: no interactive user is available (headless run). Decide yourself and state the "
                               "assumption in your answer.");
    EXPECT_EQ(headless.r.is_error, 1);

    Bridge b;
    env.ask = ask;
    env.ask_data = &b;
    Result r;
    ask_user_tool(&env, q.get(), &r.r);
    EXPECT_EQ(r.text(), "user answered: blue");
    EXPECT_EQ(r.r.is_error, 0);
    EXPECT_EQ(b.question, "Which colour?");
    EXPECT_EQ(b.options, "red\nblue");

    Call noopt("ask_user", {{"question", "Sure?"}});
    b.rc = -1;
    Result d;
    ask_user_tool(&env, noopt.get(), &d.r);
    EXPECT_FALSE(b.has_options);
    EXPECT_EQ(d.text(), "the user dismissed the question without answering; continue with your best judgement");
    EXPECT_EQ(d.r.is_error, 1);

    b.rc = 0;
    b.answer = std::string(2000, 'a');
    Result longer;
    ask_user_tool(&env, noopt.get(), &longer.r);
    // The limit covers the whole result: 2000 characters go in and 1023 come out.
    EXPECT_EQ(longer.r.len, 1023u);

    Call missing("ask_user", {{"question", ""}});
    // An unchanged count proves the empty question is rejected before the user is asked.
    int before = b.calls;
    Result m;
    ask_user_tool(&env, missing.get(), &m.r);
    EXPECT_EQ(m.text(), "error: missing question");
    EXPECT_EQ(b.calls, before);
}
