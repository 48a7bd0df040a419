/*
 * Turns the command line, the environment and the stored settings into one CliState, then starts
 * the chosen front end or a one-shot action. cli_main sets up the process and calls run, which
 * applies defaults, environment and options in that order, so later sources override earlier ones.
 * cli_resolve then fills what is still open from settings and provider data. Session choice, the
 * key prompt and the key and model check follow, and only then do extensions load and the front
 * end start. Most steps return an exit code; those that may let the run continue use -1 or 0 for
 * that.
 */
#include "app/cli.h"

#include "engine/credentials.h"
#include "foundation/fixed_text.h"
#include "engine/model_list.h"
#include "engine/models.h"
#include "engine/pricing.h"
#include "engine/provider_setup.h"
#include "engine/sessions.h"
#include "engine/settings.h"
#include "app/startup.h"
#include "app/wiring.h"
#include "foundation/console.h"
#include "foundation/paths.h"
#include "foundation/proc.h"
#include "tools/registry.h"
#include "tools/tool.h"

#include <curl/curl.h>
#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const VERSION = "0.8.5";

// This is a printf format with a single %s for the program name, so a literal percent sign added
// here would have to be doubled.
const char *const USAGE =
    "Usage: %s [options]        (works in the current directory)\n"
    "  -P, --provider NAME   minimax | deepseek | openai | lumaconnect\n"
    "                        (last used)\n"
    "  -m, --model NAME      model (last used for the provider)\n"
    "  -e, --effort LEVEL    low | medium | high | max (last used)\n"
    "  -w, --workspace DIR   project directory (default: current)\n"
    "  -c, --continue        reopen the last session (default)\n"
    "  -N, --new             start a new session\n"
    "  -R, --resume ID       open a session by id or unique prefix\n"
    "  -L, --list-sessions   list sessions and exit\n"
    "      --list-models [P] what is known about each provider's models\n"
    "                        (built-in, <config>/models.json, GET /models)\n"
    "  -A, --approval MODE   ask | auto (default: edits run, shell in\n"
    "                        the sandbox or by safe rules) | yolo\n"
    "  -y, --yolo            same as --approval yolo (this run only)\n"
    "  -C, --confirm LIST    shell,write,net (default) | none\n"
    "  -r, --protocol P      native-eos (default) | native-inc | ctl |\n"
    "                        ctl-heredoc | xml\n"
    "  -T, --tools PROFILE   default (all tools) | minimal (paper set)\n"
    "  -n, --max-steps N     model calls per turn (30)\n"
    "  -H, --headless -p TEXT  run one prompt without the TUI\n"
    "      --web             serve the UI over HTTP on 127.0.0.1:8787\n"
    "      --web-port N      port (default 8787, 0 = pick a free one)\n"
    "      --web-host ADDR   bind address (default 127.0.0.1; a\n"
    "                        non-loopback address requires a token)\n"
    "      --web-token T     require ?token=T / Authorization: Bearer T\n"
    "      --web-dev DIR     serve the UI from DIR (development)\n"
    "      --web-open        open the browser at startup\n"
    "  -a, --ask-key         enter and save the provider's API key\n"
    "  -k, --api-key KEY     use KEY for this run only (not saved)\n"
    "  -b, --api-base URL    OpenAI-compatible base URL (\xe2\x80\xa6/v1)\n"
    "  -s, --session FILE    explicit session file\n"
    "  -d, --demo-ctl        local CTL parser demo (no API)\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "API keys: the TUI asks for a missing key and saves it per provider\n"
    "  in the config dir (credentials, mode 0600); /key changes it.\n"
    "  Fallbacks: <provider env> (DEEPSEEK_API_KEY, ...), KIV_API_KEY.\n"
    "Settings: provider, models and effort are remembered in\n"
    "  settings.json next to the credentials.\n"
    "Env:  KIV_PROVIDER KIV_MODEL KIV_EFFORT KIV_PROTOCOL KIV_TOOLS\n"
    "      KIV_CONFIRM KIV_MAX_STEPS KIV_TOOL_OUT_CAP KIV_CTX_WINDOW\n"
    "      KIV_CTX_TOKENS KIV_AUTO_COMPACT=0 KIV_SHELL_TIMEOUT\n"
    "      KIV_METRICS=0 KIV_RECORD_SSE KIV_REPLAY_SSE KIV_MODELS\n"
    "      KIV_APPROVAL=ask|auto|yolo KIV_AUTO_APPROVE=1 (=yolo)\n"
    "      KIV_SANDBOX=off KIV_SHELL KIV_NO_PROJECT_NOTES=1 NO_COLOR\n"
    "TUI: type /help inside for commands and keys\n";

// Values start above any character code, so they cannot collide with the short option letters
// handled in the same switch.
enum LongOnly {
    OPT_LIST_MODELS = 1000,
    OPT_WEB,
    OPT_WEB_PORT,
    OPT_WEB_HOST,
    OPT_WEB_TOKEN,
    OPT_WEB_DEV,
    OPT_WEB_OPEN,
};

// Entries with a letter land in the same case as the short option. A new letter must also be added
// to the string passed to getopt_long. The all-zero row ends the table.
const struct option LONG_OPTIONS[] = {
    {"workspace", required_argument, nullptr, 'w'},
    {"session", required_argument, nullptr, 's'},
    {"api-base", required_argument, nullptr, 'b'},
    {"api-key", required_argument, nullptr, 'k'},
    {"model", required_argument, nullptr, 'm'},
    {"provider", required_argument, nullptr, 'P'},
    {"protocol", required_argument, nullptr, 'r'},
    {"max-steps", required_argument, nullptr, 'n'},
    {"tools", required_argument, nullptr, 'T'},
    {"headless", no_argument, nullptr, 'H'},
    {"prompt", required_argument, nullptr, 'p'},
    {"demo-ctl", no_argument, nullptr, 'd'},
    {"ask-key", no_argument, nullptr, 'a'},
    {"new", no_argument, nullptr, 'N'},
    {"continue", no_argument, nullptr, 'c'},
    {"resume", required_argument, nullptr, 'R'},
    {"list-sessions", no_argument, nullptr, 'L'},
    {"yolo", no_argument, nullptr, 'y'},
    {"approval", required_argument, nullptr, 'A'},
    {"confirm", required_argument, nullptr, 'C'},
    {"effort", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"list-models", optional_argument, nullptr, OPT_LIST_MODELS},
    {"web", no_argument, nullptr, OPT_WEB},
    {"web-port", required_argument, nullptr, OPT_WEB_PORT},
    {"web-host", required_argument, nullptr, OPT_WEB_HOST},
    {"web-token", required_argument, nullptr, OPT_WEB_TOKEN},
    {"web-dev", required_argument, nullptr, OPT_WEB_DEV},
    {"web-open", no_argument, nullptr, OPT_WEB_OPEN},
    {nullptr, 0, nullptr, 0},
};

// Treats a variable that is set but empty as if it were not set. The pointer belongs to the
// environment.
const char *env_nonempty(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

// A decimal number above 0, else the fallback.
long positive_or(const char *text, long fallback)
{
    if (!text)
        return fallback;
    // Text after the digits is ignored, so "12x" gives 12, while "abc" gives 0 and thus the
    // fallback. Too large a number becomes LONG_MAX, which the callers check against their own
    // limit.
    long v = strtol(text, nullptr, 10);
    return v > 0 ? v : fallback;
}

void usage(const char *argv0)
{
    fprintf(stderr, USAGE, argv0 ? argv0 : "kiv-agent");
}

// The state owns a heap copy of the token. The old copy is overwritten before it is freed, with
// explicit_bzero because a plain memset just before free may be optimised away. Passing null only
// clears.
void set_token(CliState *st, const char *token)
{
    if (st->web_token) {
        explicit_bzero(st->web_token, strlen(st->web_token));
        free(st->web_token);
    }
    st->web_token = token ? strdup(token) : nullptr;
}

// The price text of a model row: "" or "  $2/0.5/8 per 1M (miss/hit/out)".
void price_text(const ModelInfo *info, char *out, size_t cap)
{
    out[0] = 0;
    if (info->has_price)
        snprintf(out, cap, "  %s%g/%g/%g per 1M (miss/hit/out)", info->price.currency, info->price.miss,
                 info->price.hit, info->price.out);
}

void print_model_row(const char *provider, const char *model, const char *tag)
{
    ModelInfo info;
    models_info(provider, model, &info);
    char text[48], price[128];
    models_info_text(&info, text, sizeof text);
    price_text(&info, price, sizeof price);
    // Model ids may come from the provider's GET /models.
    cp_printf(stdout, "  %-40s %-18s %-8s%s  [%s]\n", model, text, tag, price, info.source);
}

// Step 17: the console prompt. -1 to go on, else the exit code.
int ask_for_key(CliState *st)
{
    AgentConfig *c = &st->config;
    // Without --ask-key the prompt appears only for a headless run that has no key and a terminal
    // on stdin. With piped input the run goes on to require_key_and_model, which reports the
    // missing key.
    bool interactive_headless = !c->api_key[0] && c->headless && isatty(STDIN_FILENO);
    if (!st->ask_key && !interactive_headless)
        return -1;
    char key[512];
    // A failed prompt and an empty entry both end the run with 1, after the buffer is wiped.
    if (cred_prompt_key(c->provider, key, sizeof key) != 0 || !key[0]) {
        explicit_bzero(key, sizeof key);
        fprintf(stderr, "no API key entered\n");
        return 1;
    }
    // The key goes into the configuration before it is saved, so this run can use it even if
    // saving fails.
    ftext_copy(c->api_key, sizeof c->api_key, key);
    if (cred_save(c->provider, key) != 0) {
        fprintf(stderr, "warning: failed to save credentials\n");
    } else {
        char dir[4096];
        if (plat_config_dir(dir, sizeof dir) == 0)
            fprintf(stderr, "saved the %s API key to %s/credentials\n", c->provider, dir);
        else
            fprintf(stderr, "saved the %s API key to %s/credentials\n", c->provider, "the config directory");
    }
    explicit_bzero(key, sizeof key);
    // --ask-key alone is finished once the key is entered. With --headless or a prompt the run
    // continues with the new key.
    if (st->ask_key && !c->headless && !st->prompt)
        return 0;
    return -1;
}

// Step 18: a WebUI or headless run needs a key and a model. 0, or the exit code.
int require_key_and_model(CliState *st)
{
    AgentConfig *c = &st->config;
    // The TUI may start with neither key nor model, so only the other two front ends are held to
    // this check.
    if (!st->web_selected && !c->headless)
        return 0;
    if (!c->api_key[0]) {
        fprintf(stderr,
                "no API key for %s: start kiv-agent once to enter it, or run kiv-agent --ask-key --provider %s\n",
                c->provider, c->provider);
        return 1;
    }
    if (c->model[0])
        return 0;
    ModelEntry cached;
    long age = 0;
    // One entry is enough, as only the first cached model is ever chosen here.
    bool have_cached = models_cache_get(c->provider, &cached, 1, &age) == 1;
    // A recent enough cache settles the model without a network request. An older one is kept in
    // reserve for the case below.
    if (have_cached && age < PROVIDER_CACHE_FRESH_S) {
        ftext_copy(c->model, sizeof c->model, cached.id);
        return 0;
    }
    ModelEntry *entries = static_cast<ModelEntry *>(calloc(PROVIDER_LIST_MAX, sizeof(ModelEntry)));
    char err[256] = "";
    // Stays -1 when the request fails or the buffer could not be allocated; 0 means the API
    // answered with an empty list.
    int n = -1;
    if (entries) {
        n = llm_list_models(c->api_base, c->api_key, entries, PROVIDER_LIST_MAX, err, sizeof err);
        if (n >= 0) {
            // Any successful answer is cached, an empty one included.
            models_cache_write(c->provider, c->api_base, entries, n);
            if (n > 0)
                ftext_copy(c->model, sizeof c->model, entries[0].id);
        }
        free(entries);
    } else {
        snprintf(err, sizeof err, "out of memory");
    }
    // The old cached model is used only when the list could not be fetched. If the API answered
    // and listed nothing, the cached id is not trusted and the run ends with the message below.
    if (!c->model[0] && n < 0 && have_cached)
        ftext_copy(c->model, sizeof c->model, cached.id);
    if (c->model[0])
        return 0;
    cp_printf(stderr, "no model for %s: pass --model (%s)\n", c->provider, n < 0 ? err : "the API listed none");
    return 1;
}

int run(int argc, char **argv)
{
    CliState *st = static_cast<CliState *>(calloc(1, sizeof(CliState)));
    if (!st) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    cli_state_init(st);
    // Environment first, options second: both write the same fields, so an option given on the
    // command line wins.
    int rc = cli_read_env(st);
    if (rc != 0)
        goto done;
    rc = cli_read_options(st, argc, argv);
    // Here -1 means go on, while 0 and above is an exit code. --help and --version end with 0
    // through this path.
    if (rc >= 0)
        goto done;
    // Runs before cli_resolve, so listing sessions needs no valid provider, model or key.
    if (st->list_sessions) {
        rc = session_cli_list(st->config.workspace, stdout);
        goto done;
    }
    rc = cli_resolve(st);
    if (rc != 0)
        goto done;
    // An explicit --session file is taken as it is; otherwise the choice depends on the workspace
    // and the --new and --resume options.
    if (!st->session_given) {
        rc = session_cli_select(st->config.workspace, st->resume_id, st->new_session, st->config.session_file,
                                sizeof st->config.session_file, stderr);
        if (rc != 0)
            goto done;
    }
    // The demo comes before the key checks because it makes no API call.
    if (st->demo) {
        rc = cli_demo_ctl(st->config.workspace);
        goto done;
    }
    rc = ask_for_key(st);
    if (rc >= 0)
        goto done;
    rc = require_key_and_model(st);
    if (rc != 0)
        goto done;
    {
        // The inner block keeps these variables out of the scope of done, since C++ forbids a goto
        // that jumps past an initialisation into its scope.
        AgentConfig *c = &st->config;
        cp_printf(stderr, "using %s model=%s effort=%s protocol=%s tools=%s max_steps=%d\n", c->api_base, c->model,
                c->effort, agent_protocol_name(c->protocol), tool_profile_name(c->tool_profile), c->max_steps);
        char summary[256];
        // Extensions are loaded before the front end starts.
        startup_load_extensions(st, summary, sizeof summary);
        rc = startup_run_front_end(st);
    }
done:
    // Every path after the allocation ends here, early exits included. cli_state_free wipes the
    // secrets and leaves the block itself to the free below.
    cli_state_free(st);
    free(st);
    return rc;
}

} // namespace

// Accepts 0 to 65535 and returns 0; anything else gives -1 and leaves *port unchanged. Zero is
// valid and asks for a free port.
int cli_parse_port(const char *text, uint32_t *port)
{
    if (!text || !*text || !port)
        return -1;
    // Digits only: strtoul would take a sign or blanks ("-1" wraps around).
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return -1;
    // strtoul reports overflow only through errno, so it is cleared first. A very long run of
    // digits fails that way, while 65536 fails on the range test.
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || !end || *end || v > 65535)
        return -1;
    *port = static_cast<uint32_t>(v);
    return 0;
}

int cli_parse_confirm(const char *text, AgentConfig *config)
{
    if (!config)
        return -1;
    // All flags are cleared first, so the list replaces the defaults instead of adding to them.
    // "shell, net" leaves writes unconfirmed, and an empty list or "none" turns off all three.
    config->confirm_shell = config->confirm_write = config->confirm_net = 0;
    if (!text || !*text || strcmp(text, "none") == 0)
        return 0;
    char buf[128];
    // strtok_r writes into its input, so it works on a copy and not on the environment or argv.
    ftext_copy(buf, sizeof buf, text);
    char *save = nullptr;
    for (char *w = strtok_r(buf, ", \t", &save); w; w = strtok_r(nullptr, ", \t", &save)) {
        if (strcmp(w, "shell") == 0)
            config->confirm_shell = 1;
        else if (strcmp(w, "write") == 0)
            config->confirm_write = 1;
        else if (strcmp(w, "net") == 0)
            config->confirm_net = 1;
        else if (strcmp(w, "all") == 0)
            config->confirm_shell = config->confirm_write = config->confirm_net = 1;
        else
            return -1;
    }
    return 0;
}

// Frees the copied values, not the demo struct itself. Zeroing the call resets argc and the
// pointers, so calling this again does nothing.
void cli_ctl_demo_free(CliCtlDemo *demo)
{
    if (!demo)
        return;
    for (int i = 0; i < demo->call.argc && i < TOOL_MAX_ARGS; i++)
        free(demo->call.args[i].value);
    memset(&demo->call, 0, sizeof demo->call);
}

// Text is printed as it arrives. When a call is complete, the event's data is copied into the
// demo, which can then use it after the parser has been freed.
void cli_ctl_demo_on_event(const CtlEvent *ev, void *user)
{
    CliCtlDemo *demo = static_cast<CliCtlDemo *>(user);
    if (!ev || !demo)
        return;
    if (ev->type == CTL_EV_TEXT) {
        if (ev->data && ev->len)
            fwrite(ev->data, 1, ev->len, stdout);
        fflush(stdout);
        return;
    }
    if (ev->type != CTL_EV_END || !ev->call)
        return;
    // Drops a call kept earlier, so the last complete call in the reply is the one that gets
    // executed. It also brings demo->call.argc back to 0 for the loop below.
    cli_ctl_demo_free(demo);
    const ToolCall *c = ev->call;
    ftext_copy(demo->call.id, sizeof demo->call.id, c->id);
    ftext_copy(demo->call.name, sizeof demo->call.name, c->name);
    // Limits the count to what the fixed argument array can hold; a negative one becomes 0.
    int n = c->argc < 0 ? 0 : c->argc > TOOL_MAX_ARGS ? TOOL_MAX_ARGS : c->argc;
    for (int i = 0; i < n; i++) {
        ToolArg *a = &demo->call.args[demo->call.argc];
        ftext_copy(a->name, sizeof a->name, c->args[i].name);
        // A missing value is stored as an empty string, so value is never null for a counted
        // argument.
        size_t len = c->args[i].value ? static_cast<size_t>(c->args[i].len) : 0;
        a->value = static_cast<char *>(malloc(len + 1));
        if (!a->value)
            break;
        if (len)
            memcpy(a->value, c->args[i].value, len);
        // The length is kept separately, so values may contain zero bytes; the terminator is for
        // code that reads them as C strings.
        a->value[len] = 0;
        a->len = len;
        // Counted only after the value is complete. If malloc fails, argc still covers just the
        // arguments that can be used.
        demo->call.argc++;
    }
    demo->seen = 1;
}

int cli_demo_ctl(const char *workspace)
{
    // The path is a counted value: README.md is exactly the 9 bytes announced, so end can follow
    // it without a line break.
    static const char reply[] = "Reading README.\ncall t1 read_file\narg path 9\nREADME.mdend\n";
    printf("=== demo CTL (byte-at-a-time feed) ===\n");
    fflush(stdout);
    CliCtlDemo demo{};
    CtlParser *parser = ctl_parser_new(cli_ctl_demo_on_event, &demo);
    int finished = -1;
    if (parser) {
        // The bound leaves out the literal's terminating zero. Feeding single bytes makes every
        // token arrive split, the hardest case for a streaming parser.
        for (size_t i = 0; i + 1 < sizeof reply; i++)
            ctl_parser_feed(parser, reply + i, 1);
        finished = ctl_parser_finish(parser);
    }
    if (finished != 0 || !demo.seen) {
        ctl_parser_free(parser);
        cli_ctl_demo_free(&demo);
        fprintf(stderr, "demo: CTL failed\n");
        return 1;
    }
    // The peak is read while the parser still exists; the call itself lives on in demo.
    printf("\npending_peak=%zu\n", static_cast<size_t>(ctl_parser_pending_peak(parser)));
    ctl_parser_free(parser);
    ToolResult result{};
    tool_execute_in(workspace, &demo.call, &result);
    // The text is printed by length, since it need not end where a C string would.
    printf("[tool result exit=%d]\n%.*s\n", result.is_error, static_cast<int>(result.len),
           result.text ? result.text : "");
    fflush(stdout);
    free(result.text);
    cli_ctl_demo_free(&demo);
    return 0;
}

void cli_state_init(CliState *st)
{
    // Zero means not given for most fields; the lines below set those whose default differs.
    memset(st, 0, sizeof *st);
    AgentConfig *c = &st->config;
    // If the current directory cannot be named, "." still refers to it.
    if (!getcwd(c->workspace, sizeof c->workspace))
        ftext_copy(c->workspace, sizeof c->workspace, ".");
    c->protocol = PROTO_NATIVE_EOS;
    c->max_steps = 30;
    c->tool_out_cap = 16384;
    c->headless = 0;
    c->confirm_shell = c->confirm_write = c->confirm_net = 1;
    c->tool_profile = TOOL_PROFILE_DEFAULT;
    st->web_port = CLI_DEFAULT_WEB_PORT;
    // Marks the mode as not given. cli_resolve relies on this to tell a choice made for this run
    // from a stored or default one.
    st->approval = -1;
}

// Wipes the token and the API key but does not free st, which belongs to the caller.
void cli_state_free(CliState *st)
{
    if (!st)
        return;
    set_token(st, nullptr);
    explicit_bzero(st->config.api_key, sizeof st->config.api_key);
}

// Returns 0 to go on or 1 after printing what was wrong. Bad names and modes are errors, while bad
// numbers fall back to the defaults. Some strings are kept as pointers into the environment and
// not copied.
int cli_read_env(CliState *st)
{
    AgentConfig *c = &st->config;
    const char *v;
    if ((v = env_nonempty("KIV_PROTOCOL")) && agent_protocol_parse(v, &c->protocol) != 0) {
        fprintf(stderr, "unknown KIV_PROTOCOL=%s\n", v);
        return 1;
    }
    if ((v = getenv("KIV_MAX_STEPS"))) {
        long n = positive_or(v, 30);
        // A number too large for 32 bits gives the default 30, not the largest possible value.
        c->max_steps = n > 2147483647L ? 30 : static_cast<int32_t>(n);
    }
    if ((v = getenv("KIV_TOOL_OUT_CAP"))) {
        long long cap = strtoll(v, nullptr, 10);
        c->tool_out_cap = cap > 0 ? static_cast<uint64_t>(cap) : 16384;
    }
    // Not checked here, because --provider may still replace it; cli_resolve looks the name up.
    st->provider_name = getenv("KIV_PROVIDER");
    if ((v = env_nonempty("KIV_TOOLS")) && tool_profile_parse(v, &c->tool_profile) != 0) {
        fprintf(stderr, "unknown KIV_TOOLS=%s (default | minimal)\n", v);
        return 1;
    }
    // Presence alone counts, whatever the value.
    st->auto_approve_env = getenv("KIV_AUTO_APPROVE") != nullptr;
    // Read with plain getenv, so a variable that is set but empty reaches the parser and switches
    // every confirmation off.
    if ((v = getenv("KIV_CONFIRM")) && cli_parse_confirm(v, c) != 0) {
        fprintf(stderr, "bad KIV_CONFIRM=%s (shell,write,net | none)\n", v);
        return 1;
    }
    if ((v = env_nonempty("KIV_APPROVAL"))) {
        if (settings_approval_parse(v, &st->approval) != 0) {
            fprintf(stderr, "bad KIV_APPROVAL=%s (ask | auto | yolo)\n", v);
            return 1;
        }
    }
    // Placed after KIV_APPROVAL so that it wins over it. The options are read later, so --approval
    // can still choose another mode.
    if (st->auto_approve_env)
        st->approval = APPROVAL_YOLO;
    if ((v = env_nonempty("KIV_WEB_PORT")) && cli_parse_port(v, &st->web_port) != 0) {
        fprintf(stderr, "KIV_WEB_PORT=%s is not a port (0-65535)\n", v);
        return 1;
    }
    st->web_host = getenv("KIV_WEB_HOST");
    st->web_root = getenv("KIV_WEB_ROOT");
    if ((v = getenv("KIV_WEB_TOKEN"))) {
        // The copy must be made before the wipe below, as v points into the environment.
        set_token(st, v);
        // Children (shell commands, plugins, MCP servers) never see it, nor
        // does a reader of this process's /proc environ.
        proc_env_wipe("KIV_WEB_TOKEN");
    }
    return 0;
}

// Returns -1 to go on, else the exit code. Options are handled in the order given, so a later one
// overrides an earlier one, and an option that answers at once, such as --help, leaves the rest
// unread. Some results point into argv, which lasts as long as the process.
int cli_read_options(CliState *st, int argc, char **argv)
{
    AgentConfig *c = &st->config;
    const char *argv0 = argc > 0 ? argv[0] : "kiv-agent";
    optind = 0;   // a full new scan, also after an earlier one in this process
    int opt;
    while ((opt = getopt_long(argc, argv, "w:s:b:k:m:P:r:n:T:Hp:dahVNcR:LyA:C:e:", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
        case 'w': ftext_copy(c->workspace, sizeof c->workspace, optarg); break;
        case 's':
            ftext_copy(c->session_file, sizeof c->session_file, optarg);
            st->session_given = 1;
            break;
        case 'b':
            ftext_copy(c->api_base, sizeof c->api_base, optarg);
            st->api_base_set = 1;
            break;
        case 'k':
            // The key has to be copied before its argument is overwritten below.
            ftext_copy(c->api_key, sizeof c->api_key, optarg);
            st->api_key_set = 1;
            // Out of the process list (/proc/<pid>/cmdline) from here on.
            explicit_bzero(optarg, strlen(optarg));
            break;
        case 'm':
            ftext_copy(c->model, sizeof c->model, optarg);
            st->model_set = 1;
            break;
        case 'P': st->provider_name = optarg; break;
        case 'r':
            if (agent_protocol_parse(optarg, &c->protocol) != 0) {
                fprintf(stderr, "unknown protocol: %s\n", optarg);
                return 1;
            }
            break;
        case 'n': {
            long n = positive_or(optarg, 30);
            c->max_steps = n > 2147483647L ? 30 : static_cast<int32_t>(n);
            break;
        }
        case 'T':
            if (tool_profile_parse(optarg, &c->tool_profile) != 0) {
                fprintf(stderr, "unknown tool profile: %s (default | minimal)\n", optarg);
                return 1;
            }
            break;
        case 'H': c->headless = 1; break;
        case 'p': st->prompt = optarg; break;
        case 'd': st->demo = 1; break;
        case 'a': st->ask_key = 1; break;
        case 'N': st->new_session = 1; break;
        case 'c':
            // Undoes an earlier --new or --resume on the same command line.
            st->new_session = 0;
            st->resume_id = nullptr;
            break;
        case 'R': st->resume_id = optarg; break;
        case 'L': st->list_sessions = 1; break;
        case 'y': st->approval = APPROVAL_YOLO; break;
        case 'A':
            if (settings_approval_parse(optarg, &st->approval) != 0) {
                fprintf(stderr, "bad --approval %s (ask | auto | yolo)\n", optarg);
                return 1;
            }
            break;
        case 'C':
            if (cli_parse_confirm(optarg, c) != 0) {
                fprintf(stderr, "bad --confirm %s (shell,write,net | none)\n", optarg);
                return 1;
            }
            break;
        case 'e':
            if (!models_effort_is_valid(optarg)) {
                fprintf(stderr, "bad --effort %s (low | medium | high | max)\n", optarg);
                return 1;
            }
            ftext_copy(c->effort, sizeof c->effort, optarg);
            st->effort_set = 1;
            break;
        case 'h': usage(argv0); return 0;
        case 'V': printf("kiv-agent %s\n", VERSION); return 0;
        case OPT_LIST_MODELS: {
            const char *p = optarg;
            // For an optional argument getopt_long accepts only the form --list-models=NAME. This
            // also takes a separate next word, unless it starts with a dash, and moves optind past
            // it.
            if (!p && optind < argc && argv[optind][0] != '-')
                p = argv[optind++];
            return cli_list_models(p);
        }
        case OPT_WEB: st->web_selected = 1; break;
        case OPT_WEB_PORT:
            if (cli_parse_port(optarg, &st->web_port) != 0) {
                fprintf(stderr, "--web-port %s is not a port (0-65535)\n", optarg);
                return 1;
            }
            // Each --web-* option also selects the web front end, so --web need not be given as
            // well. The KIV_WEB_* variables only supply values and do not select it.
            st->web_selected = 1;
            break;
        case OPT_WEB_HOST:
            st->web_host = optarg;
            st->web_selected = 1;
            break;
        case OPT_WEB_TOKEN:
            set_token(st, optarg);
            explicit_bzero(optarg, strlen(optarg));
            st->web_selected = 1;
            break;
        case OPT_WEB_DEV:
            st->web_root = optarg;
            st->web_selected = 1;
            break;
        case OPT_WEB_OPEN:
            st->web_open = 1;
            st->web_selected = 1;
            break;
        default: usage(argv0); return 1;
        }
    }
    // getopt_long moves plain words behind the options, so whatever is left at optind is a word no
    // option took.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", argv0, argv[optind]);
        usage(argv0);
        return 1;
    }
    return -1;
}

// Fills each setting the options left open and checks the provider. Returns 0, or 1 after a
// message. The provider is settled first because the base URL, the model and the key all depend on
// it.
int cli_resolve(CliState *st)
{
    AgentConfig *c = &st->config;
    Settings *s = static_cast<Settings *>(calloc(1, sizeof(Settings)));
    if (!s) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    settings_load(s);

    // Provider: --provider or KIV_PROVIDER, else the stored one when known.
    const char *name = st->provider_name && *st->provider_name ? st->provider_name : nullptr;
    // A stored provider that is no longer known is passed over and the default is used. An unknown
    // name given for this run is an error instead, reported below.
    if (!name && s->provider[0] && provider_find(s->provider))
        name = s->provider;
    const ProviderInfo *p = name ? provider_find(name) : provider_default();
    if (name && !p) {
        fprintf(stderr, "unknown provider: %s\n", name);
        free(s);
        return 1;
    }
    if (!p) {
        fprintf(stderr, "unknown provider: %s\n", "");
        free(s);
        return 1;
    }
    ftext_copy(c->provider, sizeof c->provider, p->name);

    if (!st->effort_set) {
        const char *e = getenv("KIV_EFFORT");
        // An invalid KIV_EFFORT is skipped without a message and the stored level is tried next,
        // then "medium". The --effort option, in contrast, rejects a bad level.
        if (models_effort_is_valid(e))
            ftext_copy(c->effort, sizeof c->effort, e);
        else if (models_effort_is_valid(s->effort))
            ftext_copy(c->effort, sizeof c->effort, s->effort);
        else
            ftext_copy(c->effort, sizeof c->effort, "medium");
    }

    if (!st->api_base_set) {
        // The first nonempty variable wins; the provider's own address is used only when none is
        // set.
        const char *b = env_nonempty("KIV_API_BASE");
        if (!b)
            b = env_nonempty("OPENAI_BASE_URL");
        if (!b)
            b = env_nonempty("OPENAI_API_BASE");
        ftext_copy(c->api_base, sizeof c->api_base, b ? b : p->api_base);
    }

    if (!st->model_set) {
        const char *m = env_nonempty("KIV_MODEL");
        if (!m)
            m = env_nonempty("OPENAI_MODEL");
        // The model remembered for this provider comes after the variables and before the
        // provider's default. The result may be empty, which require_key_and_model handles for web
        // and headless runs.
        if (!m)
            m = settings_model_for(s, p->name);
        ftext_copy(c->model, sizeof c->model, m ? m : p->default_model);
    }

    // With --ask-key no stored key is looked up, as the prompt is about to supply one. Otherwise
    // the provider's own key comes before the general KIV_API_KEY, and having neither leaves the
    // field empty.
    if (!st->api_key_set && !st->ask_key) {
        if (cred_resolve_key(p->name, c->api_key, sizeof c->api_key, nullptr) != 0) {
            const char *k = env_nonempty("KIV_API_KEY");
            ftext_copy(c->api_key, sizeof c->api_key, k ? k : "");
        }
    }

    // Trailing slashes are cut whatever the source, so a base ending in /v1// becomes /v1 and a
    // path can be appended with a single slash.
    size_t n = strlen(c->api_base);
    while (n > 0 && c->api_base[n - 1] == '/')
        c->api_base[--n] = 0;

    // A mode given for this run (option or environment) also binds a
    // headless run; without one, a headless run approves everything.
    const bool mode_given = st->approval >= 0;
    // Uses the stored mode, or auto when it cannot be parsed. mode_given is taken before this,
    // since approval is no longer negative afterwards.
    if (st->approval < 0) {
        int32_t mode = APPROVAL_AUTO;
        if (settings_approval_parse(s->approval, &mode) != 0)
            mode = APPROVAL_AUTO;
        st->approval = mode;
    }
    c->approval = st->approval;
    // A headless run with no mode given gets 1 here although approval itself says auto. With
    // --approval ask it gets 0, and yolo gives 1 in every front end.
    c->auto_approve = ((c->headless && !mode_given) || st->approval == APPROVAL_YOLO) ? 1 : 0;
    free(s);
    return 0;
}

// Prints every provider, or just the one named, with its own models and those cached from the API.
// It reads only the cache and sends no request. Returns 1 when the named provider does not exist.
int cli_list_models(const char *only)
{
    char path[4200];
    if (models_user_path(path, sizeof path) == 0) {
        // Never blocking on a FIFO in its place; only a regular file counts.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        bool usable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0)
            close(fd);
        printf("user file: %s%s\n", path, usable ? "" : " (none)");
    } else {
        printf("user file: %s%s\n", "(no config dir)", " (none)");
    }
    const char *err = models_load_error();
    if (err[0])
        printf("warning: %s\n", err);

    bool filter = only && *only, matched = false;
    // If this allocation fails, n below becomes -1 and only the cached part of the listing is left
    // out.
    ModelEntry *cached = static_cast<ModelEntry *>(calloc(1024, sizeof(ModelEntry)));
    char names[MODELS_PROVIDER_MODELS][128];
    for (int i = 0; i < provider_count(); i++) {
        const ProviderInfo *p = provider_at(i);
        if (!p || (filter && strcmp(p->name, only) != 0))
            continue;
        matched = true;
        printf("\n%s  %s  (%s; key %s)\n", p->name, p->api_base, provider_source(p), p->key_env[0] ? p->key_env : "-");
        int own = provider_model_names(p, names, MODELS_PROVIDER_MODELS);
        for (int j = 0; j < own; j++)
            print_model_row(p->name, names[j], strcmp(names[j], p->default_model) == 0 ? "default" : "listed");
        long age = 0;
        int n = cached ? models_cache_get(p->name, cached, 1024, &age) : -1;
        if (n > 0) {
            // The age is shown in whole hours and marked from one day on: 90000 seconds prints as
            // 25h ago (stale).
            printf("  -- %d from GET /models, fetched %ldh ago%s\n", n, age / 3600, age >= 86400 ? " (stale)" : "");
            for (int j = 0; j < n; j++)
                print_model_row(p->name, cached[j].id, "api");
        }
        // Shown only when neither the provider's list nor the cache had a model to print.
        if (own == 0 && n <= 0 && p->model_count == 0)
            printf("  (no models listed; the first one GET /models returns is used)\n");
    }
    free(cached);
    fflush(stdout);
    // Known only after the loop, so the lines about the user file have already been printed.
    if (filter && !matched) {
        fprintf(stderr, "unknown provider: %s\n", only);
        return 1;
    }
    return 0;
}

// Does the process-wide setup around run. Signals, child handling, curl and the layer wiring must
// be in place first, because run may start commands and make requests. Cleanup follows once run
// has returned, with stdout flushed before the console is restored.
int cli_main(int argc, char **argv)
{
    // A peer that goes away must not end the program; writes report EPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Whatever a command starts comes back to the agent when its parent ends,
    // however it detached, so it can be stopped with its job.
    proc_become_subreaper();
    proc_start_keeper();
    // A closed terminal or a kill ends the program, never the jobs it left.
    proc_watch_exit_signals();
    // Only a warning: the program goes on in a locale that is not UTF-8.
    if (cp_console_init() != 0)
        fprintf(stderr, "warning: the locale is not UTF-8; non-ASCII text may break\n");
    curl_global_init(CURL_GLOBAL_ALL);
    app_wire_layers();
    int rc = run(argc, argv);
    fflush(stdout);
    curl_global_cleanup();
    cp_restore_console();
    return rc;
}
