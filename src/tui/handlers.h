// The handlers of the slash commands (all but the five model and provider
// commands): what each does to the terminal UI and the engine and the
// notices it shows.
#pragma once

// An incomplete type is enough here because the declarations below only take a pointer to it; a
// source file that reaches into the fields has to include the full definition as well.
struct Tui;

// The handlers share one parameter list and return nothing, so a single function pointer type fits
// each of them and a caller can pick one at run time. A parameter changed in one has to be changed
// in the others too, or that handler no longer fits the common type. With no return value, what a
// handler has to tell its caller goes through the Tui or through quit; arg is const, so the text
// is read and not edited in place.
void cmd_help(Tui *tui, const char *arg, int *quit);
void cmd_new(Tui *tui, const char *arg, int *quit);
void cmd_session(Tui *tui, const char *arg, int *quit);
void cmd_rename(Tui *tui, const char *arg, int *quit);
void cmd_delete(Tui *tui, const char *arg, int *quit);
void cmd_tools(Tui *tui, const char *arg, int *quit);
void cmd_permissions(Tui *tui, const char *arg, int *quit);
void cmd_sandbox(Tui *tui, const char *arg, int *quit);
void cmd_approval(Tui *tui, const char *arg, int *quit);
void cmd_yolo(Tui *tui, const char *arg, int *quit);
void cmd_sidebar(Tui *tui, const char *arg, int *quit);
void cmd_mouse(Tui *tui, const char *arg, int *quit);
void cmd_max_steps(Tui *tui, const char *arg, int *quit);
void cmd_status(Tui *tui, const char *arg, int *quit);
void cmd_cost(Tui *tui, const char *arg, int *quit);
void cmd_todo(Tui *tui, const char *arg, int *quit);
void cmd_undo(Tui *tui, const char *arg, int *quit);
void cmd_retry(Tui *tui, const char *arg, int *quit);
void cmd_diff(Tui *tui, const char *arg, int *quit);
void cmd_compact(Tui *tui, const char *arg, int *quit);
void cmd_export(Tui *tui, const char *arg, int *quit);
void cmd_copy(Tui *tui, const char *arg, int *quit);
void cmd_attach(Tui *tui, const char *arg, int *quit);
void cmd_init(Tui *tui, const char *arg, int *quit);
void cmd_details(Tui *tui, const char *arg, int *quit);
void cmd_thinking(Tui *tui, const char *arg, int *quit);
void cmd_keys(Tui *tui, const char *arg, int *quit);
void cmd_skills(Tui *tui, const char *arg, int *quit);
void cmd_plugins(Tui *tui, const char *arg, int *quit);
void cmd_mcp(Tui *tui, const char *arg, int *quit);
void cmd_agents(Tui *tui, const char *arg, int *quit);
void cmd_skill(Tui *tui, const char *arg, int *quit);
void cmd_web(Tui *tui, const char *arg, int *quit);
void cmd_quit(Tui *tui, const char *arg, int *quit);

// Notices for the n images attached last.
void tui_attach_notices(Tui *tui, int n);
