// The command line and start-up: KIV_ variables and options into one
// AgentConfig, the print-and-exit modes, resolving provider, model, key and
// approval against settings.json and the registry, and the hand-over to a
// front end.
#pragma once
#include "engine/agent.h"
#include "engine/ctl.h"
#include "tools/tool.h"

#include <cstddef>
#include <cstdint>

// What start-up keeps besides the AgentConfig. Texts point into argv or are
// heap copies (web_token) released by cli_state_free.
struct CliState {
    AgentConfig config;
    // WebUI values; the KIV_WEB_ variables fill them but never select the WebUI.
    const char *web_host;
    uint32_t web_port;
    char *web_token;        // heap copy, wiped when freed
    const char *web_root;
    int32_t web_open;
    int32_t web_selected;
    const char *prompt;
    const char *provider_name;   // --provider, else KIV_PROVIDER
    const char *resume_id;
    int32_t new_session;
    int32_t session_given;
    int32_t list_sessions;
    int32_t ask_key;
    int32_t demo;
    int32_t auto_approve_env;
    int32_t approval;            // -1 unset, else ApprovalMode
    // Values an option set, which the lower layers no longer change.
    int32_t effort_set;
    int32_t api_base_set;
    int32_t model_set;
    int32_t api_key_set;
};

constexpr uint32_t CLI_DEFAULT_WEB_PORT = 8787;

// A whole decimal text of at most 65535; 0 and the port, else -1.
int cli_parse_port(const char *text, uint32_t *port);
// Clears the three confirmation flags, then switches on each of "shell",
// "write", "net" or "all" in the text (split at commas and blanks); NULL,
// "" and "none" leave them off. -1 on any other word.
int cli_parse_confirm(const char *text, AgentConfig *config);

// The CTL demonstration's own copy of the last call the parser completed.
struct CliCtlDemo {
    ToolCall call;      // argument values are heap copies
    int32_t seen;       // a call was completed
};

// The parser's event callback in the demonstration (user: CliCtlDemo): text
// goes to standard output at once; a completed call replaces the copy.
void cli_ctl_demo_on_event(const CtlEvent *ev, void *user);
void cli_ctl_demo_free(CliCtlDemo *demo);
// --demo-ctl: a fixed reply fed to the CTL parser byte by byte, its call run
// in the workspace; the exit code.
int cli_demo_ctl(const char *workspace);

// Zeroes the state and sets the defaults (workspace = current directory).
void cli_state_init(CliState *st);
void cli_state_free(CliState *st);
// The KIV_ variables. 0 to go on, else the exit code (1) after the message.
int cli_read_env(CliState *st);
// The options, left to right. -1 to go on; else the exit code of a mode that
// ended the program here (--help, --version, --list-models, a bad option).
int cli_read_options(CliState *st, int argc, char **argv);
// Provider, effort, API base, model, API key and approval from the options,
// the environment, settings.json and the registry. 0, or 1 after the message.
int cli_resolve(CliState *st);
// --list-models [P]: what is known of the providers' models; the exit code.
int cli_list_models(const char *provider);
// The whole start-up and run; the process exit code.
int cli_main(int argc, char **argv);
