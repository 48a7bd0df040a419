/*
 * Exercises what happens between the UI and the thread that runs a turn: the callbacks that add
 * items, the requests that wait for an answer, Enter with its queue and commands, and whole turns
 * against a scripted model server. Turn calls the callbacks directly or on a second thread and
 * waits for shared fields under the Tui's lock. Prompted works from the other side: it fills in a
 * pending request, sends keys through a pipe and runs the prompt on the test's own thread. A
 * request or prompt blocks until it is answered, so each test must supply an answer or set
 * quitting.
 */
#include "tui/turn_thread.h"

#include "tools/tool_runtime.h"
#include "tui/commands.h"
#include "tui/input.h"
#include "tui/layout.h"
#include "tui_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Turn : ScreenRig {
    ToolCall call(const char *id, const char *name, const char *args)
    {
        ToolCall c{};
        // Allocates the parsed arguments, which the test later releases with tool_call_free_args.
        tool_call_from_json(&c, id, name, args);
        return c;
    }
    // The callbacks take a StepCall, so this cast relies on ToolCall and StepCall sharing their
    // layout; change one and the other must follow.
    const StepCall *step(const ToolCall &c) { return reinterpret_cast<const StepCall *>(&c); }
    std::string last_notice() const
    {
        // Searches from the newest item backwards and gives an empty string if there is no notice.
        for (int i = tui->item_count - 1; i >= 0; i--)
            if (tui->items[i].kind == ITEM_NOTICE)
                return tui->items[i].text;
        return "";
    }
    // Waits (at most 10 s) until cond holds under the TUI mutex.
    template <typename F> bool wait_for(F cond)
    {
        // The lock is held only for the check and released before the 10 ms sleep, or the turn
        // thread could never change what cond waits for. The mutex is recursive, so cond may call
        // code that locks it again.
        for (int i = 0; i < 1000; i++) {
            {
                std::lock_guard<std::recursive_mutex> g(tui->lock);
                if (cond())
                    return true;
            }
            usleep(10000);
        }
        return false;
    }
};

TEST(TurnCallbacks, ToolCardStatesAndStatusTexts)
{
    Turn t;
    ToolCall c = t.call("c1", "run_shell", R"({"cmd": "ls -la"})");
    struct Step {
        const char *event, *detail, *state, *status;
    } steps[] = {
        {"open", nullptr, "pending", "tool pending…"}, {"arg", nullptr, "args…", "tool pending…"},
        {"ready", nullptr, "ready", "tool confirmed"}, {"run", nullptr, "running", "running tool…"},
        {"progress", "sub-2: read", "sub-2: read", "sub-2: read"}, {"progress", nullptr, "running", "sub-agent…"},
        {"done", "exit=0 bytes=3", "exit=0 bytes=3", "tool done"},
    };
    for (const Step &s : steps) {
        // Each event carries the same call id, so the one card is updated in place. A detail
        // replaces its state text; a progress event without one puts the card back to running.
        tui_on_tool(s.event, t.step(c), s.detail, t.get());
        ASSERT_EQ(t->item_count, 1) << s.event;
        EXPECT_STREQ(t->items[0].status, s.state) << s.event;
        EXPECT_STREQ(t->status, s.status) << s.event;
    }
    EXPECT_STREQ(t->items[0].title, "ls -la");
    // A finished shell card stays collapsed, unlike the written file below, which opens when it is
    // done.
    EXPECT_EQ(t->items[0].expanded, 0);
    EXPECT_EQ(t->last_tool_item, 0);
    tui_on_tool_result(t.step(c), "out", 3, 0, t.get());
    EXPECT_STREQ(t->items[0].text, "out");

    ToolCall w = t.call("c2", "write_file", R"({"path": "a.txt", "content": "x"})");
    tui_on_tool("open", t.step(w), nullptr, t.get());
    tui_on_tool_result(t.step(w), "wrote a.txt (1 bytes)\n", 22, 0, t.get());
    EXPECT_STREQ(t->items[1].title, "a.txt");
    tui_on_tool("done", t.step(w), nullptr, t.get());
    EXPECT_EQ(t->items[1].expanded, 1);
    EXPECT_STREQ(t->items[1].status, "done");

    ToolCall d = t.call("c3", "delete_file", R"({"path": "b"})");
    // No "open" came first for this call, so the denial itself creates the card and gives it its
    // text.
    tui_on_tool("denied", t.step(d), "b", t.get());
    EXPECT_STREQ(t->items[2].status, "denied");
    EXPECT_STREQ(t->items[2].text, "denied by user");
    EXPECT_STREQ(t->status, "tool denied");

    // Calls without an id always get a card of their own.
    ToolCall anon = t.call("", "glob", R"({"pattern": "*.c"})");
    tui_on_tool("open", t.step(anon), nullptr, t.get());
    tui_on_tool("run", t.step(anon), nullptr, t.get());
    // Three cards with ids, plus one for each of the two events without an id.
    EXPECT_EQ(t->item_count, 5);
    for (ToolCall *k : {&c, &w, &d, &anon})
        tool_call_free_args(k);
}

TEST(TurnCallbacks, TextThinkingAndTheCardThatInterrupts)
{
    Turn t;
    // Hidden thinking is still recorded as an item; it only starts collapsed.
    t->show_thinking = 0;
    tui_on_thinking("hmm", 3, t.get());
    ASSERT_EQ(t->item_count, 1);
    EXPECT_EQ(t->items[0].kind, ITEM_THOUGHT);
    EXPECT_EQ(t->items[0].expanded, 0);
    EXPECT_STREQ(t->items[0].title, "Thinking…");
    EXPECT_STREQ(t->status, "thinking…");
    tui_on_thinking(" more", 5, t.get());
    EXPECT_STREQ(t->items[0].text, "hmm more");

    // The first answer text closes the thought: thought_item goes back to -1 and the title changes
    // from the running form to the finished one.
    tui_on_text("Hello ", 6, t.get());
    EXPECT_EQ(t->thought_item, -1);
    EXPECT_EQ(strncmp(t->items[0].title, "Thought: ", 9), 0);
    EXPECT_EQ(t->live_active, 1);
    EXPECT_NE(t->live.rendered, nullptr);
    // Pieces collect in live_buf as raw text, markup included, and do not become an item yet.
    tui_on_text("**world**", 9, t.get());
    EXPECT_EQ(std::string(t->live_buf), "Hello **world**");

    ToolCall c = t.call("c1", "read_file", R"({"path": "x"})");
    // A tool card ends the live answer, which is stored as an item first, so the transcript keeps
    // the order thought, answer, tool.
    tui_on_tool("open", t.step(c), nullptr, t.get());
    EXPECT_EQ(t->live_active, 0);
    ASSERT_EQ(t->item_count, 3);
    EXPECT_EQ(t->items[1].kind, ITEM_ASSISTANT);
    EXPECT_STREQ(t->items[1].text, "Hello **world**");
    EXPECT_EQ(t->items[2].kind, ITEM_TOOL);
    tool_call_free_args(&c);

    tui_on_todo("[ ] one", t.get());
    EXPECT_STREQ(t->todo, "[ ] one");
    // A changed task list asks for a new layout, and an empty list is stored as null rather than
    // as an empty string.
    EXPECT_EQ(t->relayout, 1);
    tui_on_todo("", t.get());
    EXPECT_EQ(t->todo, nullptr);
}

TEST(TurnPrompts, PermissionRequestFieldsAndAnswer)
{
    Turn t;
    // The 10-byte tag, 2988 letters and a two-byte character make 3000 bytes, far more than
    // confirm_detail keeps.
    std::string detail = "[sandbox] " + std::string(2988, 'x') + "é";   // 3000 bytes of output
    ConfirmAnswer got = CONFIRM_ONCE;
    // tui_on_confirm blocks until an answer arrives, so it needs a thread of its own while the
    // test plays the UI.
    std::thread th([&] { got = tui_on_confirm("run_shell", detail.c_str(), "git status --short", t.get()); });
    ASSERT_TRUE(t.wait_for([&] { return t->confirm_pending && t->confirm_answer < 0; }));
    {
        std::lock_guard<std::recursive_mutex> g(t->lock);
        // The sandbox tag is recognised although the shortened detail no longer contains it.
        EXPECT_EQ(t->confirm_sandbox, 1);
        size_t n = strlen(t->confirm_detail);
        EXPECT_LE(n, 511u);
        // The detail keeps the end of the output. Its first byte must not be a UTF-8 continuation
        // byte, so the cut may not fall inside a character.
        EXPECT_EQ(std::string(t->confirm_detail + n - 2), "é");
        EXPECT_NE(static_cast<unsigned char>(t->confirm_detail[0]) & 0xC0, 0x80);
        // The suggested prefix is the command and its subcommand, without the option behind them.
        EXPECT_STREQ(t->confirm_pattern, "git status");
        EXPECT_STREQ(t->confirm_preview, "git status --short");
        // Any value from 0 up ends the wait in tui_on_confirm, which then clears the pending state
        // and frees the preview.
        t->confirm_answer = CONFIRM_ALWAYS_PREFIX;
    }
    th.join();
    EXPECT_EQ(got, CONFIRM_ALWAYS_PREFIX);
    EXPECT_EQ(t->confirm_pending, 0);
    EXPECT_EQ(t->confirm_preview, nullptr);

    // Another tool offers no prefix; a quitting UI denies without asking.
    std::thread th2([&] { got = tui_on_confirm("write_file", "a.txt", "diff", t.get()); });
    ASSERT_TRUE(t.wait_for([&] { return t->confirm_pending && t->confirm_answer < 0; }));
    EXPECT_STREQ(t->confirm_pattern, "");
    EXPECT_EQ(t->confirm_sandbox, 0);
    {
        std::lock_guard<std::recursive_mutex> g(t->lock);
        // Quitting also ends a request that is already waiting, not only those made later.
        t->quitting = 1;
    }
    th2.join();
    EXPECT_EQ(got, CONFIRM_DENY);
    EXPECT_EQ(tui_on_confirm("run_shell", "x", "ls", t.get()), CONFIRM_DENY);
}

TEST(TurnPrompts, QuestionOptionsAndAnswers)
{
    Turn t;
    char answer[64] = "";
    int rc = 5;
    // The options are split at newlines: the empty line is dropped, and the trailing blank and
    // carriage return of the second are trimmed, but its leading blank stays. That leaves "a", "
    // b" and "c".
    std::thread th([&] { rc = tui_on_ask("Which?", "a\n\n b \r\nc", answer, sizeof answer, t.get()); });
    ASSERT_TRUE(t.wait_for([&] { return t->ask_pending && !t->ask_answered; }));
    EXPECT_EQ(t->ask_option_count, 3);
    EXPECT_STREQ(t->ask_options[0], "a");
    EXPECT_STREQ(t->ask_options[1], " b");
    EXPECT_STREQ(t->ask_options[2], "c");
    {
        std::lock_guard<std::recursive_mutex> g(t->lock);
        t->ask_sel = 1;
    }
    // With ask_answer empty, the selected option, here index 1, becomes the answer.
    tui_ask_submit(t.get());
    th.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(answer, " b");

    // Typed text wins over the selection.
    std::thread th2([&] { rc = tui_on_ask("Why?", "yes\nno", answer, sizeof answer, t.get()); });
    ASSERT_TRUE(t.wait_for([&] { return t->ask_pending && !t->ask_answered; }));
    {
        std::lock_guard<std::recursive_mutex> g(t->lock);
        snprintf(t->ask_answer, sizeof t->ask_answer, "because");
    }
    tui_ask_submit(t.get());
    th2.join();
    EXPECT_STREQ(answer, "because");
    {
        std::lock_guard<std::recursive_mutex> g(t->lock);
        t->quitting = 1;
    }
    // While the UI is quitting a question fails at once with -1.
    EXPECT_EQ(tui_on_ask("q", "", answer, sizeof answer, t.get()), -1);
}

TEST(TurnEnter, QueueWhileBusyAndCommands)
{
    Turn t;
    // No turn is running; the flag alone makes Enter queue prompts instead of starting one.
    t->busy = 1;
    for (int i = 1; i <= 4; i++) {
        tui_input_set(t.get(), ("prompt " + std::to_string(i)).c_str());
        EXPECT_EQ(tui_enter(t.get()), 0);
        // The input is emptied for the fourth prompt too, although the full queue refuses it.
        EXPECT_EQ(t->input_len, 0u);
        if (i <= 3) {
            EXPECT_EQ(std::string(t->status), "queued (" + std::to_string(i) + ")");
        }
    }
    EXPECT_EQ(t->queue_count, 3);
    EXPECT_STREQ(t->queue[2], "prompt 3");
    EXPECT_EQ(t.last_notice(), "(queue full — max 3)");
    EXPECT_STREQ(t->status, "queue full");
    tui_input_set(t.get(), "/model x");
    tui_enter(t.get());
    // Most notably /model is refused while busy, but /quit still goes through and gives -2.
    EXPECT_EQ(t.last_notice(), "/model is not available while the agent is working (Esc cancels the turn)");
    tui_input_set(t.get(), "/quit");
    EXPECT_EQ(tui_enter(t.get()), -2);
    // An empty Enter while busy does nothing.
    EXPECT_EQ(tui_enter(t.get()), 0);
    EXPECT_EQ(t->queue_count, 3);
    t->busy = 0;
}

TEST(TurnEnter, CompletionRowsRunOrOnlyComplete)
{
    Turn t;
    tui_input_set(t.get(), "/ren");
    // Only one command matches, so Enter acts on that completion row rather than on the typed
    // text.
    ASSERT_EQ(t->comp_count, 1);
    tui_enter(t.get());
    EXPECT_STREQ(t->input, "/rename ");   // a required argument: only completed
    tui_input_set(t.get(), "/hel");
    int before = t->item_count;
    tui_enter(t.get());
    // This command needs no argument, so one Enter completes it, runs it and clears the input.
    EXPECT_EQ(t->input_len, 0u);
    EXPECT_GT(t->item_count, before + 30);   // /help ran at once
}

TEST(TurnStart, NoModelRefusesAndKeepsTheHistory)
{
    Turn t;
    agent_config(t.agent)->model[0] = 0;
    // The prompt is refused but goes into the history first, so the user can recall it once a
    // model is chosen.
    EXPECT_EQ(tui_start_turn(t.get(), strdup("hello")), -1);
    EXPECT_STREQ(t->status, "no model selected yet — /model to pick one (↑ recalls your message)");
    ASSERT_EQ(t->history_count, 1);
    EXPECT_STREQ(t->history[0], "hello");
    EXPECT_EQ(t->busy, 0);
}

TEST(TurnStart, AWholeTurnAgainstTheModelServer)
{
    Turn t;
    // The scripted stream sends one piece of reasoning, one piece of answer, the stop with its
    // token counts, and the end marker.
    kivtest::ModelServer srv(R"({"chat": [{"events": [
        {"data": {"choices": [{"index": 0, "delta": {"reasoning_content": "let me think"}}]}},
        {"data": {"choices": [{"index": 0, "delta": {"content": "The answer is **42**."}}]}},
        {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                  "usage": {"prompt_tokens": 50, "completion_tokens": 5}}},
        {"data": "[DONE]"}]}]})");
    AgentConfig *cfg = agent_config(t.agent);
    // The agent must point at the local server before the turn starts, because the turn thread
    // then works with this configuration.
    snprintf(cfg->api_base, sizeof cfg->api_base, "%s", srv.url("/v1").c_str());
    snprintf(cfg->api_key, sizeof cfg->api_key, "test-key");
    ASSERT_EQ(tui_start_turn(t.get(), strdup("what is it?")), 0);
    // turn_done is set by the turn thread, so the result fields and items are read only after it.
    ASSERT_TRUE(t.wait_for([&] { return t->turn_done != 0; }));
    EXPECT_EQ(t->busy, 0);
    EXPECT_EQ(t->turn_rc, 0) << t->turn_error;
    std::vector<int> kinds;
    for (int i = 0; i < t->item_count; i++)
        kinds.push_back(t->items[i].kind);
    // The reasoning and the answer became separate items, and the footer comes after both.
    EXPECT_EQ(kinds, (std::vector<int>{ITEM_YOU, ITEM_THOUGHT, ITEM_ASSISTANT, ITEM_FOOTER}));
    EXPECT_STREQ(t->items[0].text, "what is it?");
    EXPECT_STREQ(t->items[2].text, "The answer is **42**.");
    std::string footer = t->items[3].text;
    // The footer starts with the mode name in a colour of its own, then the model, and ends in a
    // time in seconds.
    EXPECT_EQ(footer.rfind("\033[97mBuild\033[39m · zz-test-model · ", 0), 0u) << footer;
    EXPECT_EQ(footer.back(), 's');
}

// The UI thread draws the input box and the status line on every iteration
// while a turn runs, and the turn thread clears busy when it ends; every
// read of the shared fields takes the TUI mutex (a data race otherwise,
// which the thread sanitizer reports).
TEST(TurnStart, DrawingWhileTheTurnRunsAndEnds)
{
    Turn t;
    // The two 30 ms pauses keep the turn alive long enough for the drawing thread to overlap with
    // it and with its end.
    kivtest::ModelServer srv(R"({"chat": [{"events": [
        {"data": {"choices": [{"index": 0, "delta": {"content": "one "}}]}}, {"delay_ms": 30},
        {"data": {"choices": [{"index": 0, "delta": {"content": "two"}}]}}, {"delay_ms": 30},
        {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}},
        {"data": "[DONE]"}]}]})");
    AgentConfig *cfg = agent_config(t.agent);
    snprintf(cfg->api_base, sizeof cfg->api_base, "%s", srv.url("/v1").c_str());
    snprintf(cfg->api_key, sizeof cfg->api_key, "test-key");
    ASSERT_EQ(tui_start_turn(t.get(), strdup("go")), 0);
    std::atomic<bool> stop{false};
    std::thread ui([&] {
        while (!stop.load()) {
            tui_draw_input(t.get());
            tui_draw_status(t.get());
        }
    });
    // The outcome is kept and asserted only after the join: a failed ASSERT returns from the test,
    // and destroying a thread that is still joinable would terminate the program.
    bool ended = t.wait_for([&] { return t->turn_done != 0; });
    stop = true;
    ui.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(t->turn_rc, 0) << t->turn_error;
}

// The turn thread takes (and clears) the agent's pending images as it
// starts; while it runs the input box counts only the images attached since,
// never the agent's own count, which the turn thread changes.
TEST(TurnStart, ImagesCountedWhileTheTurnRuns)
{
    Turn t;
    const std::string png = kivtest::bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                                            'R', 0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0});
    std::string path = t.dir.write("ws/one.png", png);
    // The 400 ms pause after the first piece keeps the turn open while the commands below attach
    // and clear images.
    kivtest::ModelServer srv(R"({"chat": [{"events": [
        {"data": {"choices": [{"index": 0, "delta": {"content": "looking"}}]}}, {"delay_ms": 400},
        {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}},
        {"data": "[DONE]"}]}]})");
    AgentConfig *cfg = agent_config(t.agent);
    snprintf(cfg->api_base, sizeof cfg->api_base, "%s", srv.url("/v1").c_str());
    snprintf(cfg->api_key, sizeof cfg->api_key, "test-key");
    int quit = 0;
    cmd_dispatch(t.get(), ("/attach " + path).c_str(), &quit);
    EXPECT_EQ(tui_image_count(t.get()), 1);
    ASSERT_EQ(tui_start_turn(t.get(), strdup("what is it?")), 0);
    // The count drops to 0 as soon as the turn starts, before the test has waited for the turn
    // thread at all.
    EXPECT_EQ(tui_image_count(t.get()), 0);
    ASSERT_TRUE(t.wait_for([&] { return t->live_active != 0; }));   // the turn took the image
    cmd_dispatch(t.get(), ("/attach " + path).c_str(), &quit);
    EXPECT_EQ(tui_image_count(t.get()), 1);
    // Clearing during the turn removes the image attached since the start; the one already taken
    // by the turn is not affected.
    cmd_dispatch(t.get(), "/attach clear", &quit);
    EXPECT_EQ(tui_image_count(t.get()), 0);
    cmd_dispatch(t.get(), ("/attach " + path).c_str(), &quit);
    ASSERT_TRUE(t.wait_for([&] { return t->turn_done != 0; }));
    EXPECT_EQ(t->turn_rc, 0) << t->turn_error;
    EXPECT_EQ(tui_image_count(t.get()), 1);   // the agent's own again: kept for the next message
}

} // namespace

namespace {

// A pending request answered by keys from the terminal.
struct Prompted : ScreenRig {
    // The keys are defined once the base class has set up the piped screen, because curses keeps
    // key definitions per screen.
    Prompted() : ScreenRig(true, 30, 100, true) { tui_term_define_keys(); }
    int confirm(const std::string &keys, const char *tool = "run_shell", const char *pattern = "git status",
                int sandbox = 0)
    {
        snprintf(tui->confirm_tool, sizeof tui->confirm_tool, "%s", tool);
        snprintf(tui->confirm_detail, sizeof tui->confirm_detail, "detail");
        snprintf(tui->confirm_pattern, sizeof tui->confirm_pattern, "%s", pattern);
        tui->confirm_sandbox = sandbox;
        tui->confirm_pending = 1;
        // An answer of -1 means undecided and has to be reset for each run, since the previous
        // answer is still in the field.
        tui->confirm_answer = -1;
        // The keys wait in the pipe before the prompt starts. The prompt returns only on an
        // answer, so the string must contain a key that decides, as the n in "pn" does after the
        // ignored p.
        screen.send(keys);
        tui_permission_prompt(get());
        return tui->confirm_answer;
    }
};

TEST(TurnPrompts, PermissionKeys)
{
    Prompted p;
    const std::string PASTE_Y = "\033[200~y\033[201~";
    struct Case {
        std::string keys;
        const char *pattern;
        int sandbox;
        int answer;
    } cases[] = {
        {"y", "", 0, CONFIRM_ONCE},
        {"\r", "", 0, CONFIRM_ONCE},
        {"A", "", 0, CONFIRM_ALWAYS_TOOL},
        {"ay", "", 1, CONFIRM_ONCE},             // no "always" for a sandbox rerun
        {"pn", "", 0, CONFIRM_DENY},             // [p] only with a suggested prefix
        {"P", "git status", 0, CONFIRM_ALWAYS_PREFIX},
        {"xqN", "", 0, CONFIRM_DENY},            // other keys are ignored
        {PASTE_Y + "n", "", 0, CONFIRM_DENY},    // a paste never answers
    };
    // One rig serves all the cases, so a key left unread by one case would reach the next.
    for (const Case &c : cases)
        EXPECT_EQ(p.confirm(c.keys, "run_shell", c.pattern, c.sandbox), c.answer) << c.keys;
    // Ctrl+C does more than deny this request: it also cancels the agent's turn.
    EXPECT_EQ(p.confirm("\x03"), CONFIRM_DENY);
    EXPECT_EQ(p.agent->cancel, 1);
    EXPECT_STREQ(p->status, "cancelling…");
}

// A command whose escape sequence would swallow its newline and the line
// behind it (drawn as a sequence, "ls #" is all one sees, while the shell
// also sources ./9m): every byte is on screen before it can be approved.
TEST(TurnPrompts, PromptsShowEscapeSequencesAsText)
{
    Prompted p;
    free(p->confirm_preview);
    // confirm() does not touch the preview, so it is set beforehand; the rig frees it at the end.
    p->confirm_preview = strdup("ls #\x1b[\n. ./9m");
    EXPECT_EQ(p.confirm("n", "run_shell", "ls"), CONFIRM_DENY);
    WINDOW *w = p->win_transcript;
    auto screen = [w] {
        std::string s;
        for (int r = 0; r < getmaxy(w); r++) {
            std::string row = row_text(w, r);
            // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
            // row is erased and an empty line remains.
            s += row.erase(row.find_last_not_of(' ') + 1) + "\n";
        }
        return s;
    };
    std::string shown = screen();
    // The escape byte appears as ^[ and the newline starts a second row with a deeper indent, so
    // the command behind it is visible.
    EXPECT_NE(shown.find("\n  $ ls #^[[\n    . ./9m\n"), std::string::npos) << shown;

    // The same for a question and its options.
    snprintf(p->ask_question, sizeof p->ask_question, "Pick\x1b]2;t\x07 one");
    p->ask_option_count = 1;
    snprintf(p->ask_options[0], 256, "a\x1b[8mb");
    p->ask_answer[0] = 0;
    p->ask_pending = 1;
    p->ask_answered = 0;
    // A lone Esc ends the question; what the prompt drew stays in the window and can be read
    // afterwards.
    p.screen.send("\x1b");
    tui_question_prompt(p.get());
    shown = screen();
    // The bell byte that ends the title sequence is spelled ^G in the same way.
    EXPECT_NE(shown.find("Pick^[]2;t^G one"), std::string::npos) << shown;
    EXPECT_NE(shown.find("1. a^[[8mb"), std::string::npos) << shown;
}

// The terminal shrinks while a prompt is open: the screen is laid out and
// drawn again under the prompt (the input box too), and the new input window
// still blocks for the prompt's keys instead of waking it every 80 ms.
TEST(TurnPrompts, AResizeRedrawsUnderThePrompt)
{
    Prompted p;
    // Gives KEY_RESIZE a byte sequence of its own, so the resize can be sent through the pipe in a
    // fixed order with the keys after it.
    define_key("\033[9991~", KEY_RESIZE);
    auto input_drawn = [&p] {
        std::string all;
        for (int r = 0; r < getmaxy(p->win_input); r++)
            all += row_text(p->win_input, r);
        return all.find("┃") != std::string::npos;
    };
    // The screen gets its new size first; the key sent next is what makes the prompt lay it out
    // again.
    p.screen.resize(20, 60);
    EXPECT_EQ(p.confirm("\033[9991~n"), CONFIRM_DENY);
    // 60 - 8 = 52 here, and 70 - 8 = 62 after the second resize.
    EXPECT_EQ(getmaxx(p->win_input), 52);   // the welcome layout: 8 columns less
    // A delay of -1 means that reads block; a new window has to be given that setting again while
    // a prompt is open.
    EXPECT_EQ(wgetdelay(p->win_input), -1);
    EXPECT_TRUE(input_drawn());

    p.screen.resize(24, 70);
    p->ask_option_count = 0;
    p->ask_answer[0] = 0;
    p->ask_pending = 1;
    p->ask_answered = 0;
    // The text typed after the resize must still reach the answer, so the redraw may not end or
    // reset the prompt.
    p.screen.send("\033[9991~ok\r");
    tui_question_prompt(p.get());
    EXPECT_STREQ(p->ask_answer, "ok");
    EXPECT_EQ(getmaxx(p->win_input), 62);
    EXPECT_EQ(wgetdelay(p->win_input), -1);
    EXPECT_TRUE(input_drawn());
}

// The end marker of a paste can reach the prompt in pieces (after curses'
// escape delay); the paste still ends there and the key after it answers.
// (Without that the prompt would wait for a real marker, sent after 1 s.)
TEST(TurnPrompts, APasteWhoseEndMarkerCameApartEndsThere)
{
    Prompted p;
    // The delay is global to curses, so the old value is put back after the test.
    int delay = get_escdelay();
    set_escdelay(25);   // as the program runs
    std::thread later([&p] {
        // 100 ms is well over the 25 ms escape delay, so the Esc sent before is read as a lone key
        // and "[201~" follows as ordinary characters.
        usleep(100000);
        p.screen.send("[201~y");
        usleep(1000000);
        // The fallback: if the paste were still open, it would swallow the y, end here, and the n
        // would turn the answer into a denial.
        p.screen.send("\033[201~n");
    });
    // The n inside the paste must not answer, and the final Esc is the first piece of the broken
    // end marker.
    int answer = p.confirm("\033[200~n\033");
    // The thread goes on sending after the prompt has returned, so it must finish before the
    // screen and its pipe are destroyed.
    later.join();
    set_escdelay(delay);
    EXPECT_EQ(answer, CONFIRM_ONCE);
}

TEST(TurnPrompts, QuestionKeys)
{
    Prompted p;
    // Resets the fields that an earlier question changed, so that each run starts with no typed
    // text and the first option selected.
    auto ask = [&](const std::string &keys, int options) {
        snprintf(p->ask_question, sizeof p->ask_question, "Which?");
        p->ask_option_count = options;
        snprintf(p->ask_options[0], 256, "red");
        snprintf(p->ask_options[1], 256, "blue");
        p->ask_answer[0] = 0;
        p->ask_sel = 0;
        p->ask_pending = 1;
        p->ask_answered = 0;
        p.screen.send(keys);
        tui_question_prompt(p.get());
        EXPECT_EQ(p->ask_answered, 1);
        // A result of 0 means answered; anything else is shown as dismissed, whatever the answer
        // field holds.
        return std::string(p->ask_result == 0 ? p->ask_answer : "<dismissed>");
    };
    // The digit of an existing option answers at once, without Enter.
    EXPECT_EQ(ask("2", 2), "blue");
    // The sequence is the Down key, which moves from the first option to the second before Enter
    // takes it.
    EXPECT_EQ(ask("\033OB\r", 2), "blue");
    EXPECT_EQ(ask("\r", 2), "red");
    // The 9 is typed, x is typed and erased again, and 7 joins the text, which gives "97". The
    // literal is split because "\x7f7" would be read as one longer hex escape.
    EXPECT_EQ(ask("9x\x7f" "7\r", 2), "97");   // a digit with no option is typed
    EXPECT_EQ(ask("\r\rok\r", 0), "ok");        // without options an empty Enter waits
    EXPECT_EQ(ask("\x03", 2), "<dismissed>");
}

} // namespace
