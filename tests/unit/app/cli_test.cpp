/*
 * Checks how the command line, the environment and stored settings turn into a CliState, and how
 * the control demo keeps the last tool call. The two small parsers are called directly with tables
 * of texts. The other option tests go through Startup, which runs the program's steps in order:
 * initialise, read the environment, read the options, resolve. A ConfigHome has to exist before
 * each Startup, because it supplies the variables and files that those steps read. The demo tests
 * feed hand-made events and look at the copy that is kept.
 */
#include "app/cli.h"

#include "config_home.h"
#include "engine/credentials.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Cli, ParsePort)
{
    // The port column is 7 for each refused text: that is the value set before the call, so a
    // failed parse must leave the output alone. Signs, blanks and trailing letters are refused,
    // and a leading zero does not mean octal.
    struct {
        const char *text;
        int rc;
        uint32_t port;
    } cases[] = {
        {"0", 0, 0},      {"8787", 0, 8787}, {"65535", 0, 65535}, {"065535", 0, 65535}, {"65536", -1, 7},
        {"-1", -1, 7},    {"+80", -1, 7},    {" 80", -1, 7},      {"80 ", -1, 7},       {"80x", -1, 7},
        {"", -1, 7},      {"0x50", -1, 7},   {"99999999999999999999", -1, 7},
    };
    for (auto &c : cases) {
        uint32_t port = 7;
        EXPECT_EQ(cli_parse_port(c.text, &port), c.rc) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    uint32_t port = 7;
    EXPECT_EQ(cli_parse_port(nullptr, &port), -1);
}

TEST(Cli, ParseConfirm)
{
    // "none" is accepted only as the sole word. Words before a bad one still take effect:
    // "shell,disk" returns -1 with shell at 1.
    struct {
        const char *text;
        int rc, shell, write, net;
    } cases[] = {
        {nullptr, 0, 0, 0, 0},         {"", 0, 0, 0, 0},           {"none", 0, 0, 0, 0},
        {"shell", 0, 1, 0, 0},         {"shell write", 0, 1, 1, 0}, {"shell,write", 0, 1, 1, 0},
        {" net,,shell ", 0, 1, 0, 1},  {"all", 0, 1, 1, 1},         {"all none", -1, 1, 1, 1},
        {"shell,disk", -1, 1, 0, 0},   {"Shell", -1, 0, 0, 0},      {"none,shell", -1, 0, 0, 0},
    };
    for (auto &c : cases) {
        AgentConfig cfg{};
        // All three start at 1, so an expected 0 shows that the parser cleared the flag and did
        // not just leave it.
        cfg.confirm_shell = cfg.confirm_write = cfg.confirm_net = 1;
        EXPECT_EQ(cli_parse_confirm(c.text, &cfg), c.rc) << (c.text ? c.text : "NULL");
        EXPECT_EQ(cfg.confirm_shell, c.shell) << (c.text ? c.text : "NULL");
        EXPECT_EQ(cfg.confirm_write, c.write) << (c.text ? c.text : "NULL");
        EXPECT_EQ(cfg.confirm_net, c.net) << (c.text ? c.text : "NULL");
    }
}

// Runs the environment and option steps and the resolution on a fresh state.
struct Startup {
    CliState st;
    std::vector<std::string> words;
    std::vector<char *> argv;
    // An opt_rc below zero means that startup goes on; any other value stops it before
    // cli_resolve. If the environment step fails, opt_rc and resolve_rc keep these initial values,
    // so env_rc has to be looked at first.
    int env_rc = 0, opt_rc = -1, resolve_rc = 0;

    explicit Startup(std::vector<std::string> args)
    {
        words.push_back("kiv-agent");
        for (auto &a : args)
            words.push_back(a);
        // Pointers are taken only once words is complete, since a growing vector moves its
        // strings. They point at writable memory because the option reader blanks secrets in
        // place.
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        cli_state_init(&st);
        env_rc = cli_read_env(&st);
        if (env_rc == 0)
            opt_rc = cli_read_options(&st, static_cast<int>(words.size()), argv.data());
        if (env_rc == 0 && opt_rc < 0)
            resolve_rc = cli_resolve(&st);
    }
    ~Startup() { cli_state_free(&st); }
};

TEST(Cli, Defaults)
{
    // Declared before Startup so that it is set up first and torn down last.
    ConfigHome home;
    Startup s({});
    const AgentConfig &c = s.st.config;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(c.workspace, cwd);
    EXPECT_EQ(c.protocol, 0u);
    EXPECT_EQ(c.max_steps, 30);
    EXPECT_EQ(c.tool_out_cap, 16384u);
    EXPECT_EQ(c.confirm_shell + c.confirm_write + c.confirm_net, 3);
    EXPECT_EQ(c.approval, APPROVAL_AUTO);
    EXPECT_EQ(c.auto_approve, 0);
    EXPECT_STREQ(c.provider, "minimax");
    EXPECT_STREQ(c.effort, "medium");
    EXPECT_STREQ(c.api_key, "");
    EXPECT_EQ(s.st.web_port, 8787u);
    EXPECT_EQ(s.st.web_selected, 0);
}

TEST(Cli, ApprovalFromEveryLayer)
{
    // The columns are the options, KIV_AUTO_APPROVE, KIV_APPROVAL and the mode in settings.json,
    // then the expected mode and flag. An unknown stored word such as "never" falls back to auto.
    // With -H the flag can be 1 while the mode stays ask or auto, so the two are checked
    // separately.
    struct {
        std::vector<std::string> args;
        const char *auto_approve_env, *approval_env, *stored;
        int approval, auto_approve;
    } cases[] = {
        {{}, nullptr, nullptr, nullptr, APPROVAL_AUTO, 0},
        {{}, nullptr, nullptr, "ask", APPROVAL_ASK, 0},
        {{}, nullptr, nullptr, "never", APPROVAL_AUTO, 0},
        {{}, nullptr, "ask", "yolo", APPROVAL_ASK, 0},
        {{}, "0", "ask", nullptr, APPROVAL_YOLO, 1},   // any value of KIV_AUTO_APPROVE is yolo
        {{}, "", nullptr, nullptr, APPROVAL_YOLO, 1},
        {{"--approval", "ask"}, "0", nullptr, nullptr, APPROVAL_ASK, 0},
        {{"-y"}, nullptr, "ask", nullptr, APPROVAL_YOLO, 1},
        {{"-y", "-A", "auto"}, nullptr, nullptr, nullptr, APPROVAL_AUTO, 0},
        {{"-H"}, nullptr, nullptr, "ask", APPROVAL_ASK, 1},   // headless runs approve everything
        {{"-H"}, nullptr, nullptr, nullptr, APPROVAL_AUTO, 1},
        // ... unless a mode is given for this run: then it holds.
        {{"-H", "-A", "auto"}, nullptr, nullptr, nullptr, APPROVAL_AUTO, 0},
        {{"-H", "--approval", "ask"}, nullptr, nullptr, "yolo", APPROVAL_ASK, 0},
        {{"-H"}, nullptr, "auto", nullptr, APPROVAL_AUTO, 0},
        {{"-H"}, nullptr, "ask", nullptr, APPROVAL_ASK, 0},
        {{"-H", "-y"}, nullptr, nullptr, nullptr, APPROVAL_YOLO, 1},
        {{"-H"}, "", nullptr, nullptr, APPROVAL_YOLO, 1},
    };
    for (auto &c : cases) {
        // A new one for each row, so that a settings.json written for one case is not seen by the
        // next.
        ConfigHome home;
        // Null and "" must stay distinct here: the first unsets the variable, while the second
        // sets it to an empty value, which already selects yolo.
        home.set("KIV_AUTO_APPROVE", c.auto_approve_env ? std::optional<std::string>(c.auto_approve_env) : std::nullopt);
        home.set("KIV_APPROVAL", c.approval_env ? std::optional<std::string>(c.approval_env) : std::nullopt);
        if (c.stored)
            home.write("settings.json", std::string("{\"approval\": \"") + c.stored + "\"}");
        Startup s(c.args);
        ASSERT_EQ(s.env_rc, 0);
        ASSERT_EQ(s.resolve_rc, 0);
        EXPECT_EQ(s.st.config.approval, c.approval) << c.args.size() << (c.stored ? c.stored : "");
        EXPECT_EQ(s.st.config.auto_approve, c.auto_approve) << c.args.size();
    }
}

TEST(Cli, ConfirmFromEnvironmentAndOptions)
{
    ConfigHome home;
    // Set but empty is not the same as unset: it turns off all three confirmations, which are on
    // by default.
    home.set("KIV_CONFIRM", "");
    {
        Startup s({});
        EXPECT_EQ(s.st.config.confirm_shell + s.st.config.confirm_write + s.st.config.confirm_net, 0);
    }
    home.set("KIV_CONFIRM", "net");
    // The option replaces the variable's list and does not add to it, so net ends at 0.
    Startup s({"-C", "shell write"});
    EXPECT_EQ(s.st.config.confirm_shell, 1);
    EXPECT_EQ(s.st.config.confirm_write, 1);
    EXPECT_EQ(s.st.config.confirm_net, 0);
}

TEST(Cli, SessionOptions)
{
    // The later of --continue and -R decides: --continue drops an id given before it, while an -R
    // after -c is kept. new_session is a flag, so giving --new twice still yields 1.
    ConfigHome home;
    struct {
        std::vector<std::string> args;
        int new_session;
        const char *resume;
    } cases[] = {
        {{"-N", "-R", "abc"}, 1, "abc"},
        {{"-R", "abc", "--continue"}, 0, nullptr},
        {{"-c", "-R", "abc"}, 0, "abc"},
        {{"--new", "-c", "--new"}, 1, nullptr},
    };
    for (auto &c : cases) {
        Startup s(c.args);
        EXPECT_EQ(s.st.new_session, c.new_session);
        if (c.resume)
            EXPECT_STREQ(s.st.resume_id, c.resume);
        else
            EXPECT_EQ(s.st.resume_id, nullptr);
    }
    Startup f({"-s", "/x/s.jsonl", "-w", "/proj"});
    EXPECT_EQ(f.st.session_given, 1);
    EXPECT_STREQ(f.st.config.session_file, "/x/s.jsonl");
    EXPECT_STREQ(f.st.config.workspace, "/proj");
}

TEST(Cli, WebOptionsSelectTheWebUiButTheVariablesDoNot)
{
    ConfigHome home;
    home.set("KIV_WEB_PORT", "9000");
    home.set("KIV_WEB_HOST", "0.0.0.0");
    home.set("KIV_WEB_TOKEN", "tok-env");
    {
        // Reading the environment also removes KIV_WEB_TOKEN from it, so this block is the only
        // one in the test that sees "tok-env".
        Startup s({});
        EXPECT_EQ(s.st.web_selected, 0);
        EXPECT_EQ(s.st.web_port, 9000u);
        EXPECT_STREQ(s.st.web_host, "0.0.0.0");
        EXPECT_STREQ(s.st.web_token, "tok-env");
        EXPECT_EQ(getenv("KIV_WEB_TOKEN"), nullptr);   // children never inherit it
    }
    // Each option is tried alone, to show that any one of them is enough to select the web UI.
    for (std::vector<std::string> args : {std::vector<std::string>{"--web"}, {"--web-port", "0"}, {"--web-host", "h"},
                                          {"--web-token", "t"}, {"--web-dev", "/d"}, {"--web-open"}}) {
        Startup s(args);
        EXPECT_EQ(s.st.web_selected, 1) << args[0];
    }
    Startup s({"--web-port", "0", "--web-token", "secret-tok"});
    EXPECT_EQ(s.st.web_port, 0u);
    EXPECT_STREQ(s.st.web_token, "secret-tok");
    // words[4] is the token's own word, after the program name, "--web-port", "0" and
    // "--web-token". The state still has the token, so it holds a copy and not a pointer into
    // argv.
    EXPECT_EQ(s.words[4].find("secret"), std::string::npos);   // blanked in argv
}

TEST(Cli, ApiKeyOptionIsBlankedAndBeatsTheSavedKey)
{
    ConfigHome home;
    // The saved key wins over KIV_API_KEY in the first block, and an option wins over both in the
    // second. Of two key options the later one counts, but both are blanked.
    ASSERT_EQ(cred_save("minimax", "sk-saved"), 0);
    home.set("KIV_API_KEY", "sk-kiv");
    {
        Startup s({});
        EXPECT_STREQ(s.st.config.api_key, "sk-saved");
    }
    Startup s({"--api-key=sk-cli-1", "-ksk-cli-2"});
    EXPECT_STREQ(s.st.config.api_key, "sk-cli-2");
    EXPECT_EQ(std::string(s.argv[1]), "--api-key=");
    EXPECT_EQ(std::string(s.argv[2]), "-k");
    // The comparisons through argv stop at the first zero byte. The strings in words keep their
    // original length, so this search also covers what lies behind that byte.
    EXPECT_EQ(s.words[1].find("sk-"), std::string::npos);
    EXPECT_EQ(s.words[2].find("sk-"), std::string::npos);
    // --ask-key skips the lookup: the key comes from the prompt.
    Startup a({"-a"});
    EXPECT_STREQ(a.st.config.api_key, "");
}

TEST(Cli, ValuesAreCutToTheirFields)
{
    ConfigHome home;
    std::string longname(300, 'm');
    // Both values are longer than their fields: 300 characters are cut to 127 and 603 to 511, and
    // neither makes the startup fail.
    Startup s({"-m", longname, "-b", std::string(600, 'b') + "///"});
    EXPECT_EQ(strlen(s.st.config.model), 127u);
    EXPECT_EQ(strlen(s.st.config.api_base), 511u);
}

} // namespace

namespace {

// The event only points at the call, which must live until the event has been handled.
CtlEvent end_event(const ToolCall *call)
{
    CtlEvent ev{};
    ev.type = CTL_EV_END;
    ev.call = call;
    return ev;
}

TEST(Cli, CtlDemoKeepsACopyOfTheLastCall)
{
    CliCtlDemo demo{};
    ToolCall first{};
    snprintf(first.id, sizeof first.id, "t1");
    snprintf(first.name, sizeof first.name, "read_file");
    // The values of this call are local arrays, so it must not be passed to tool_call_free_args.
    char value[] = "README.md and more";
    first.argc = 1;
    snprintf(first.args[0].name, sizeof first.args[0].name, "path");
    first.args[0].value = value;
    // "README.md" has 9 characters and the buffer goes on after them, so a copy made up to the
    // terminator would be too long.
    first.args[0].len = 9;   // the counted length, not the C string
    CtlEvent ev = end_event(&first);
    cli_ctl_demo_on_event(&ev, &demo);
    ASSERT_EQ(demo.seen, 1);
    EXPECT_STREQ(demo.call.name, "read_file");
    ASSERT_EQ(demo.call.argc, 1);
    EXPECT_EQ(std::string(demo.call.args[0].value), "README.md");
    EXPECT_EQ(demo.call.args[0].len, 9u);
    EXPECT_NE(demo.call.args[0].value, value);   // a copy, not the parser's buffer

    // Other events leave it alone; a second call replaces it (the old values freed).
    CtlEvent call_ev{};
    call_ev.type = CTL_EV_CALL;
    call_ev.call = &first;
    cli_ctl_demo_on_event(&call_ev, &demo);
    ToolCall second{};
    // 63 characters check that a long id is kept whole.
    snprintf(second.id, sizeof second.id, "%s", std::string(63, 'i').c_str());
    snprintf(second.name, sizeof second.name, "glob");
    second.argc = 2;
    char a[] = "*.c", b[] = "";
    snprintf(second.args[0].name, 64, "pattern");
    second.args[0].value = a;
    second.args[0].len = 3;
    snprintf(second.args[1].name, 64, "path");
    // An empty value has to arrive as an empty string with its terminator and not as a null
    // pointer.
    second.args[1].value = b;
    second.args[1].len = 0;
    ev = end_event(&second);
    cli_ctl_demo_on_event(&ev, &demo);
    EXPECT_STREQ(demo.call.name, "glob");
    EXPECT_EQ(strlen(demo.call.id), 63u);
    ASSERT_EQ(demo.call.argc, 2);
    EXPECT_STREQ(demo.call.args[1].value, "");
    // Releases the copied values and sets the count back to 0, so no freed value is still counted
    // as an argument.
    cli_ctl_demo_free(&demo);
    EXPECT_EQ(demo.call.argc, 0);
}

} // namespace
