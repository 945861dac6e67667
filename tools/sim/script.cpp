/*
 * Runs the show language line by line against the simulated surface, console and MIDI link. The
 * first word of a line picks a branch, which pulls its operands off the same stream in order and
 * then acts on one of the targets. Expectations wait until the peer's state matches or their time
 * runs out, because the bridge answers in its own time. A failure comes back as false with a
 * reason that ends in the line itself, and RunScript tallies these over a whole script.
 */
#include "tools/sim/script.h"

#include <chrono>
#include <cstdlib>
#include <istream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace surfmix::sim {
namespace {

constexpr int kDefaultExpectMs = 2000;

// The predicate is tested before the clock, so a state that already holds passes even with a limit
// of 0 ms. The steady clock keeps the limit right when the system time is changed.
template <typename Predicate>
bool WaitUntil(Predicate predicate, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ReadInt(std::istringstream& in, int* v) {
    return static_cast<bool>(in >> *v);
}

// An executor as the console writes it: "<page>.<number>", e.g. 2.3.
bool ReadExecutor(std::istringstream& in, Executor* e) {
    std::string word;
    if (!(in >> word)) return false;
    // Both sides of a single dot must have digits: ".3", "2." and "2.3.1" are refused, and so is
    // "0.3" further down, since pages and numbers start at 1.
    const std::size_t dot = word.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == word.size()) return false;
    if (word.find_first_not_of("0123456789.") != std::string::npos) return false;
    if (word.find('.', dot + 1) != std::string::npos) return false;
    e->page = std::atoi(word.substr(0, dot).c_str());
    e->number = std::atoi(word.c_str() + dot + 1);
    return e->page >= 1 && e->number >= 1;
}

// A fade time as "<hr>:<mn>:<sc>:<fr>:<ff>", each 0..127.
bool ReadTime(std::istringstream& in, MscTime* time) {
    std::string word;
    if (!(in >> word)) return false;
    int parts[5] = {};
    std::istringstream fields(word);
    // Three digits at most keep atoi far from overflow before the bound of 127 is checked.
    // "0:0:2:0:0" gives parts 0, 0, 2, 0, 0.
    for (int i = 0; i < 5; ++i) {
        std::string field;
        if (!std::getline(fields, field, ':') || field.empty() ||
            field.find_first_not_of("0123456789") != std::string::npos || field.size() > 3) {
            return false;
        }
        parts[i] = std::atoi(field.c_str());
        if (parts[i] > 127) return false;
    }
    // After a fifth field that ends the word this read fails, as it should; in "0:0:2:0:0:1" it
    // finds the 1, and the time is refused.
    std::string rest;
    if (std::getline(fields, rest)) return false;
    *time = MscTime{parts[0], parts[1], parts[2], parts[3], parts[4]};
    return true;
}

}  // namespace

bool RunScriptLine(const std::string& raw, ScriptTargets& t, std::string* error) {
    // Without a '#' find gives npos and substr keeps the whole line. The cut comes before any
    // parsing, so the text of print or expect command cannot hold a '#'.
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) return true;  // blank or comment
    // Returns false itself, so a branch can report and leave in one statement.
    auto fail = [&](const std::string& why) {
        if (error) *error = why + ": " + raw;
        return false;
    };
    // Call it after the other operands are read. When the line has no more words the extraction
    // writes nothing, and the default stands.
    auto ms_or_default = [&]() {
        int ms = kDefaultExpectMs;
        in >> ms;
        return ms;
    };

    if (verb == "fader") {
        int f = 0, raw14 = 0;
        if (!ReadInt(in, &f) || !ReadInt(in, &raw14)) return fail("usage: fader <f> <raw14>");
        t.surface->MoveFader(f, raw14);
    } else if (verb == "button") {
        // "button 60" alone is a press: with no second number, velocity keeps its 127.
        int note = 0, velocity = 127;
        if (!ReadInt(in, &note)) return fail("usage: button <note> [velocity]");
        in >> velocity;
        t.surface->PressButton(note, velocity);
    } else if (verb == "encoder") {
        int c = 0, v = 0;
        if (!ReadInt(in, &c) || !ReadInt(in, &v)) return fail("usage: encoder <controller> <v>");
        t.surface->TurnEncoder(c, v);
    } else if (verb == "exec") {
        Executor e;
        int v = 0;
        const char* usage = "usage: exec <page>.<executor> <level> [fade <hr>:<mn>:<sc>:<fr>:<ff>]";
        if (!ReadExecutor(in, &e) || !ReadInt(in, &v)) return fail(usage);
        std::string word;
        std::optional<MscTime> fade;
        // Without a further word fade stays empty and the move has no fade time; a word other than
        // "fade" is an error.
        if (in >> word) {
            MscTime time;
            if (word != "fade" || !ReadTime(in, &time)) return fail(usage);
            fade = time;
        }
        t.console->MoveExecutor(e, v, fade);
    } else if (verb == "page") {
        std::string what;
        in >> what;
        if (what == "+") {
            t.console->PageUp();
        } else if (what == "-") {
            t.console->PageDown();
        } else {
            // atoi gives 0 for a missing or non-numeric word, so those end in the usage message
            // too.
            int page = std::atoi(what.c_str());
            if (page < 1) return fail("usage: page + | page - | page <n>");
            t.console->GoToPage(page);
        }
    } else if (verb == "unplug" || verb == "plug") {
        std::string name;
        // The rest of the line is the name, so it may contain spaces. One leading space is
        // dropped; any others, trailing ones included, remain part of the name and have to match.
        std::getline(in, name);
        if (!name.empty() && name[0] == ' ') name = name.substr(1);
        // With a link, any device it knows can come and go. Without one, the name must be that of
        // the surface's client, which is closed and later opened again under the same name.
        if (t.link != nullptr) {
            if (!t.link->SetPresent(name, verb == "plug")) return fail("no device of that name");
        } else if (t.surface != nullptr && !name.empty() && name == t.surface_client) {
            std::string why;
            if (verb == "unplug") {
                t.surface->Close();
            } else if (!t.surface->Open(name, &why)) {
                return fail(why);
            }
        } else {
            return fail("over JACK only the surface's client comes and goes");
        }
    } else if (verb == "wait") {
        int ms = 0;
        if (!ReadInt(in, &ms)) return fail("usage: wait <ms>");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (verb == "print") {
        std::string rest;
        std::getline(in, rest);
        // substr(1) drops the space after the verb. It would throw on an empty string, so a bare
        // print is passed on as it is.
        if (t.out) t.out(rest.empty() ? rest : rest.substr(1));
    } else if (verb == "expect") {
        std::string what;
        in >> what;
        if (what == "msc") {
            Executor e;
            int v = 0;
            if (!ReadExecutor(in, &e) || !ReadInt(in, &v)) {
                return fail("usage: expect msc <page>.<executor> <level>");
            }
            int ms = ms_or_default();
            // The level in the message is read afresh after the wait, so it shows where the
            // console stood when time ran out.
            if (!WaitUntil([&] { return t.console->Level(e) == v; }, ms)) {
                return fail("console level " + std::to_string(t.console->Level(e)));
            }
        } else if (what == "motor" || what == "coarse") {
            int f = 0, v = 0;
            if (!ReadInt(in, &f) || !ReadInt(in, &v)) return fail("usage: expect motor <f> <v>");
            int ms = ms_or_default();
            bool motor = what == "motor";
            // The mask keeps the index inside the 128 motors. One wait serves both forms: motor
            // compares the NRPN level, coarse the coarse value.
            bool ok = t.surface->WaitFor(
                [&](const std::array<SurfaceSim::Motor, 128>& m) {
                    return (motor ? m[f & 0x7F].nrpn_level : m[f & 0x7F].coarse) == v;
                },
                ms);
            if (!ok) {
                auto m = t.surface->Motors()[f & 0x7F];
                return fail("surface fader has " + std::to_string(motor ? m.nrpn_level : m.coarse));
            }
        } else if (what == "command") {
            std::string text;
            std::getline(in, text);
            int ms = kDefaultExpectMs;
            // A trailing number is the time limit.
            size_t sp = text.find_last_of(' ');
            // "Go 1.5 300" looks for "Go 1.5" for 300 ms, while in "Go 1.5" the dot keeps the last
            // word in the text. Text that ends in a plain number therefore needs a limit written
            // after it.
            if (sp != std::string::npos && sp + 1 < text.size() &&
                text.find_first_not_of("0123456789", sp + 1) == std::string::npos) {
                ms = std::atoi(text.c_str() + sp + 1);
                text = text.substr(0, sp);
            }
            if (!text.empty() && text[0] == ' ') text = text.substr(1);
            // All the lines the console holds are searched on each try, so a command that arrived
            // before this expectation also meets it.
            bool ok = WaitUntil(
                [&] {
                    for (const auto& l : t.console->Telnet().Lines()) {
                        if (l.find(text) != std::string::npos) return true;
                    }
                    return false;
                },
                ms);
            if (!ok) return fail("no such command line");
        } else if (what == "fixed") {
            int n = 0;
            std::string state;
            if (!ReadInt(in, &n) || !(in >> state)) return fail("usage: expect fixed <n> on|off");
            bool want = state == "on";
            int ms = ms_or_default();
            if (!WaitUntil([&] { return t.console->Fixed(n) == want; }, ms)) {
                return fail("executor 1." + std::to_string(n) + " is not " + state);
            }
        } else {
            return fail("unknown expectation");
        }
    } else {
        return fail("unknown command");
    }
    return true;
}

ScriptResult RunScript(std::istream& in, ScriptTargets& targets, bool stop_on_failure) {
    ScriptResult r;
    std::string line;
    while (std::getline(in, line)) {
        // A file with CRLF line ends leaves the '\r' here, where it would become part of a device
        // name or an expected text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string error;
        // Counts each line read, blank and comment lines included. A line that cannot be parsed
        // counts below as a failure just like an unmet expectation.
        ++r.commands;
        if (!RunScriptLine(line, targets, &error)) {
            ++r.failed_expectations;
            // Only the first reason is kept in the result; the others are seen through targets.out
            // alone.
            if (r.first_failure.empty()) r.first_failure = error;
            if (targets.out) targets.out("FAILED " + error);
            if (stop_on_failure) break;
        }
    }
    return r;
}

}  // namespace surfmix::sim
