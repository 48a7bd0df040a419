// Shared pieces of the terminal UI tests: a curses screen of a chosen size
// that writes to /dev/null (what was drawn is read back from the windows),
// an agent on a session in a temporary workspace, and a Tui record on both.
#pragma once
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "engine/agent.h"
#include "engine/sessions.h"
#include "engine/transcript.h"
#include "test_support.h"
#include "tui/items.h"
#include "tui/layout.h"
#include "tui/term.h"
#include "tui/tui.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

class TestScreen {
  public:
    // With piped set, the screen reads its keys from a pipe that send() fills.
    explicit TestScreen(int rows = 30, int cols = 100, bool piped = false, const char *term = "xterm-256color")
    {
        setlocale(LC_ALL, "C.UTF-8");
        out_ = fopen("/dev/null", "w");
        if (piped && pipe(fds_) == 0)
            in_ = fdopen(fds_[0], "r");
        else
            in_ = fopen("/dev/null", "r");
        scr_ = newterm(term, out_, in_);
        resizeterm(rows, cols);
        tui_init_colors();
    }
    ~TestScreen()
    {
        endwin();
        delscreen(scr_);
        fclose(out_);
        fclose(in_);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    void resize(int rows, int cols) { resizeterm(rows, cols); }
    // Bytes as the terminal would send them (escape sequences included).
    void send(const std::string &bytes)
    {
        if (fds_[1] >= 0 && write(fds_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            fds_[1] = fds_[1];
    }

  private:
    FILE *out_ = nullptr, *in_ = nullptr;
    SCREEN *scr_ = nullptr;
    int fds_[2] = {-1, -1};
};

// The text of one window row (cells as UTF-8, trailing blanks kept).
inline std::string row_text(WINDOW *w, int row)
{
    std::string out;
    int cols = getmaxx(w);
    for (int c = 0; c < cols; c++) {
        cchar_t cc;
        if (mvwin_wch(w, row, c, &cc) != OK)
            break;
        wchar_t wc[CCHARW_MAX + 1];
        attr_t a;
        short p;
        getcchar(&cc, wc, &a, &p, nullptr);
        for (int i = 0; wc[i]; i++) {
            char buf[8];
            mbstate_t st{};
            size_t n = wcrtomb(buf, wc[i], &st);
            if (n != static_cast<size_t>(-1))
                out.append(buf, n);
        }
    }
    return out;
}

inline short cell_pair(WINDOW *w, int row, int col)
{
    cchar_t cc;
    mvwin_wch(w, row, col, &cc);
    wchar_t wc[CCHARW_MAX + 1];
    attr_t a;
    short p;
    getcchar(&cc, wc, &a, &p, nullptr);
    return p;
}

// A workspace with an agent on a session and a Tui on the agent.
struct TuiRig {
    kivtest::TempDir dir;
    kivtest::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.at("config")};
    kivtest::ScopedEnv metrics{"KIV_METRICS", "0"};
    kivtest::ScopedEnv notes{"KIV_NO_PROJECT_NOTES", "1"};
    kivtest::ScopedEnv no_color{"NO_COLOR", std::nullopt};
    kivtest::ScopedEnv ascii{"KIV_ASCII", std::nullopt};
    Agent *agent = nullptr;
    std::unique_ptr<Tui> tui;

    TuiRig()
    {
        AgentConfig cfg{};
        snprintf(cfg.workspace, sizeof cfg.workspace, "%s", dir.at("ws").c_str());
        dir.write("ws/.keep", "");
        session_dir_ensure(cfg.workspace);
        session_path_for(cfg.workspace, "s1", cfg.session_file, sizeof cfg.session_file);
        strcpy(cfg.provider, "openai");
        strcpy(cfg.model, "zz-test-model");
        strcpy(cfg.effort, "medium");
        agent = agent_create(&cfg);
        tui = std::make_unique<Tui>();
        tui->agent = agent;
        tui->thought_item = tui->last_tool_item = tui->last_thought_item = tui->history_pos = -1;
        tui->tasks_on = tui->sidebar_on = 1;
        tui->comp_row = -1;
        tui->sandbox_label = "rules";
    }
    ~TuiRig()
    {
        Tui *t = tui.get();
        tui_items_clear(t);
        free(t->items);
        tui_item_free(&t->live);
        free(t->live_buf);
        free(t->live_prefix);
        free(t->line_items);
        free(t->todo);
        free(t->cmd_prompt);
        free(t->history_draft);
        free(t->paste_buf);
        free(t->confirm_preview);
        for (int i = 0; i < t->history_count; i++)
            free(t->history[i]);
        for (int i = 0; i < t->queue_count; i++)
            free(t->queue[i]);
        for (int i = 0; i < t->file_count; i++)
            free(t->files[i]);
        free(t->files);
        WINDOW *wins[5] = {t->win_transcript, t->win_tasks, t->win_status, t->win_input, t->win_sidebar};
        for (WINDOW *w : wins)
            if (w)
                delwin(w);
        agent_free(agent);
    }
    Tui *operator->() { return tui.get(); }
    Tui *get() { return tui.get(); }
    std::string ws() const { return dir.at("ws"); }

    int add(int kind, const char *text, const char *title = nullptr)
    {
        int idx = tui_item_append(tui.get(), kind);
        tui->items[idx].text = text ? strdup(text) : nullptr;
        tui->items[idx].title = title ? strdup(title) : nullptr;
        return idx;
    }
    int card(const char *tool, const char *status, const char *output, int expanded = 0, const char *title = nullptr)
    {
        int idx = add(ITEM_TOOL, output, title);
        TranscriptItem &it = tui->items[idx];
        snprintf(it.tool_name, sizeof it.tool_name, "%s", tool);
        snprintf(it.status, sizeof it.status, "%s", status);
        it.expanded = expanded;
        return idx;
    }
};

// A TuiRig on a screen, with the item array and (unless told otherwise) the
// windows of the layout.
struct ScreenRig : TuiRig {
    TestScreen screen;
    explicit ScreenRig(bool layout = true, int rows = 30, int cols = 100, bool piped = false)
        : screen(rows, cols, piped)
    {
        tui->items = static_cast<TranscriptItem *>(calloc(64, sizeof(TranscriptItem)));
        tui->item_cap = 64;
        if (layout)
            tui_layout(tui.get());
    }
};

// The texts of rendered lines.
inline std::vector<std::string> line_texts(const ViewLines &l)
{
    std::vector<std::string> out;
    for (int i = 0; i < l.count; i++)
        out.emplace_back(l.lines[i].text);
    return out;
}
