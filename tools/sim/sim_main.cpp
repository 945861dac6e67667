// surfmix-sim: plays the control surface and the console for the bridge, over JACK MIDI ports
// (Linux) or the Windows test MIDI driver's link, and the console's Telnet port, in scripted or
// interactive mode.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_link_protocol.h"
#include "tools/sim/midi_sim.h"
#include "tools/sim/script.h"

namespace {

// Keeps lines whole when the peers' log callbacks and the main thread print at the same time.
std::mutex g_print;
// Needs no lock: it is set while the arguments are parsed, before any peer is opened, and only
// read after that.
bool g_quiet = false;
std::atomic<bool> g_stop{false};

// Does nothing but set the flag, as locks and streams must not be used in a signal handler. The
// --stay loop in main polls it.
extern "C" void OnStopSignal(int) {
    g_stop = true;
}

void Print(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_print);
    std::cout << line << std::endl;
}

// --quiet silences only what passes through here; results, failures and the status go straight to
// Print.
void Traffic(const std::string& line) {
    if (!g_quiet) Print("  " + line);
}

// Splits at the first colon, so "a:b:c" gives client "a" and port "b:c". Without a colon neither
// output is written.
bool SplitName(const std::string& text, std::string* client, std::string* port) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    *client = text.substr(0, colon);
    *port = text.substr(colon + 1);
    return true;
}

// Returns the exit code 2 for a bad command line, which sets it apart from the 1 of a failed start
// or script.
int Usage() {
    std::cerr
        << "usage: surfmix-sim [--script FILE [--stay]] [--port N] [--user U] [--password P]\n"
           "                   [--surface CLIENT] [--console-out CLIENT:PORT]\n"
           "                   [--console-in CLIENT:PORT] [--echo [--echo-delay MS]]\n"
           "                   [--quiet]\n"
           "                   [--midi-link [--midi-link-port N]]\n"
           "                   [--surface-raw DEVICE] [--console-raw DEVICE]\n"
           "                   [--console-udp IN:OUT [--console-address A] [--bridge-address A]\n"
           "                    [--udp-length whole|less-one]]\n"
           "Without --script it reads commands from the terminal; 'help' lists them.\n"
           "--midi-link offers the MIDI devices to the Windows test MIDI driver over TCP\n"
           "(default port 30100) instead of JACK; it is the only way on Windows.\n"
           "--surface-raw and --console-raw put that peer on a raw MIDI device\n"
           "(/dev/snd/midiC*D*, both ways) instead of JACK, for the ALSA sequencer.\n"
           "--console-udp plays the console's MSC over Ethernet instead of MIDI: it listens\n"
           "at its In port (the bridge's MSC_OUT_DEV) on --console-address (default\n"
           "127.0.0.1, also its Telnet address) and sends to --bridge-address (default\n"
           "127.0.0.1) at its Out port (the bridge's MSC_IN_DEV); --udp-length less-one\n"
           "writes the size less one and a zero byte before a SET's F7, as some do.\n";
    return 2;
}

const char* kHelp =
    "fader <f> <raw14> | button <note> [vel] | encoder <cc> <value>   (f 0..127)\n"
    "exec <page>.<executor> <level> [fade <hr>:<mn>:<sc>:<fr>:<ff>]\n"
    "    (the console moves executor 2.3 as: exec 2.3 8000; in two seconds: exec 2.3 8000 fade "
    "0:0:2:0:0)\n"
    "page + | page - | page <n> | wait <ms> | print <text>\n"
    "unplug <device name> | plug <device name>   (over JACK: the surface's client only)\n"
    "expect msc <page>.<executor> <level> [ms] | expect motor <f> <level> [ms]\n"
    "expect coarse <f> <value> [ms] | expect command <text> [ms] | expect fixed <n> on|off\n"
    "status | quit";

}  // namespace

int main(int argc, char** argv) {
    using namespace surfmix::sim;
    ConsoleModelOptions options;
    std::string script;
    std::string surface_client = "BCF2000";
    std::string surface_raw;
    bool stay = false;  // after a script, keep both peers up until SIGINT or SIGTERM
#ifdef _WIN32
    // The link is on from the start here, so --midi-link changes nothing on Windows.
    bool use_link = true;
#else
    bool use_link = false;
#endif
    std::uint16_t link_port = surfmix::sim::link::kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it, even if it looks like an option:
        // "--script --stay" reads a file named "--stay". In the chain below it runs only once the
        // option's name has matched; with no value left it returns false, and the chain falls
        // through to Usage.
        auto next = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        // The body is empty because next has already stored the value where it belongs. The same
        // holds for the other empty branches.
        if (a == "--script" && next(&script)) {
        } else if (a == "--port" && next(&v)) {
            options.telnet_port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
        } else if (a == "--user" && next(&v)) {
            options.user = v;
        } else if (a == "--password" && next(&v)) {
            options.password = v;
        } else if (a == "--surface" && next(&surface_client)) {
        } else if (a == "--surface-raw" && next(&surface_raw)) {
        } else if (a == "--console-raw" && next(&options.raw_midi_device)) {
        } else if (a == "--console-out" && next(&v)) {
            if (!SplitName(v, &options.midi_out_client, &options.midi_out_port)) return Usage();
        } else if (a == "--console-in" && next(&v)) {
            if (!SplitName(v, &options.midi_in_client, &options.midi_in_port)) return Usage();
        } else if (a == "--echo") {
            options.echo_levels = true;
        } else if (a == "--echo-delay" && next(&v)) {
            options.echo_delay_ms = std::atoi(v.c_str());
        } else if (a == "--quiet") {
            g_quiet = true;
        } else if (a == "--stay") {
            stay = true;
        } else if (a == "--console-udp" && next(&v)) {
            const size_t colon = v.find(':');
            if (colon == std::string::npos) return Usage();
            options.udp_in_port = static_cast<std::uint16_t>(std::atoi(v.substr(0, colon).c_str()));
            options.udp_out_port =
                static_cast<std::uint16_t>(std::atoi(v.substr(colon + 1).c_str()));
            // Zero is refused because udp_in_port at 0 means that the console's MSC goes over
            // MIDI. Text that is no number ends here too, as atoi turns it into 0.
            if (options.udp_in_port == 0 || options.udp_out_port == 0) return Usage();
        } else if (a == "--console-address" && next(&v)) {
            options.udp_address = options.telnet_address = v;
        } else if (a == "--bridge-address" && next(&v)) {
            options.udp_to = v;
        } else if (a == "--udp-length" && next(&v)) {
            if (v != "whole" && v != "less-one") return Usage();
            options.udp_length_less_one = v == "less-one";
        } else if (a == "--midi-link") {
            use_link = true;
        } else if (a == "--midi-link-port" && next(&v)) {
            link_port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
        } else {
            return Usage();
        }
    }

    // Handled only with --stay; otherwise the signals keep their default effect and end the
    // program. As the handlers are in place before the script runs, a signal during it is
    // remembered: the script finishes and the wait at its end is skipped.
    if (stay) {
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
    }

    // Declared before the surface and the console so that it is destroyed after them, as the
    // console's options point to it.
    MidiLinkHost link;
    std::string error;
    if (use_link) {
        if (!link.Start(link_port, &error)) {
            std::cerr << "surfmix-sim: " << error << "\n";
            return 1;
        }
        // Has to be set before the console is built from the options below.
        options.link = &link;
    }
    SurfaceSim surface;
    ConsoleModel console(options);
    // The logs are attached before anything is opened, so the first messages are shown and no
    // callback is replaced while traffic runs.
    surface.log = [](const std::string& s) { Traffic("surface <- " + s); };
    console.log = [](const std::string& s) { Traffic(s); };
    console.Midi().log = [](const std::string& s) { Traffic("console MIDI <- " + s); };
    // A raw device wins over the link, and the link over JACK, so --surface-raw takes effect even
    // together with --midi-link.
    bool surface_open = !surface_raw.empty() ? surface.OpenRaw(surface_raw, &error)
                        : use_link           ? surface.Open(link, surface_client, &error)
                                             : surface.Open(surface_client, &error);
    // The console is started only if the surface has opened, so error holds the reason of the step
    // that failed.
    if (!surface_open || !console.Start(&error)) {
        std::cerr << "surfmix-sim: " << error << "\n";
        return 1;
    }
    const std::string console_msc =
        options.udp_in_port != 0
            ? "console MSC over Ethernet at " + options.udp_address + ":" +
                  std::to_string(options.udp_in_port) + " (" +
                  (options.udp_length_less_one ? "size less one" : "whole size") + "), to " +
                  options.udp_to + ":" + std::to_string(options.udp_out_port)
            : "console MIDI '" + options.midi_out_client + ":" + options.midi_out_port + "' / '" +
                  options.midi_in_client + ":" + options.midi_in_port + "'";
    Print("surfmix-sim: surface '" + surface_client + "', " + console_msc + ", Telnet " +
          options.telnet_address + ":" + std::to_string(options.telnet_port) +
          (use_link ? ", MIDI link 127.0.0.1:" + std::to_string(link.Port()) : std::string()));

    // A null link is what makes plug and unplug act on the surface's client instead. Print is
    // passed rather than Traffic, so the script's own output and its failures appear under --quiet
    // too.
    ScriptTargets targets{&surface, &console, Print, use_link ? &link : nullptr, surface_client};
    int code = 0;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::cerr << "surfmix-sim: cannot read " << script << "\n";
            return 1;
        }
        // Goes on after a failure, so one run reports them all; a single one is enough for exit
        // code 1.
        ScriptResult r = RunScript(in, targets, false);
        Print("surfmix-sim: " + std::to_string(r.commands - r.failed_expectations) + " passed, " +
              std::to_string(r.failed_expectations) + " failed");
        code = r.failed_expectations == 0 ? 0 : 1;
        // Both peers stay up and keep answering on their own while this thread sleeps. The exit
        // code remains that of the script.
        while (stay && !g_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        Print(kHelp);
        std::string line;
        // The comma operator prints the prompt before each read and leaves the loop's condition to
        // getline alone, so the end of input stops it as "quit" does. The flush is needed because
        // the prompt has no line end.
        while (std::cout << "sim> " << std::flush, std::getline(std::cin, line)) {
            // These words are compared with the whole line before the script language sees it, so
            // they work only at the prompt and not in a script file.
            if (line == "quit" || line == "exit") break;
            if (line == "help") {
                Print(kHelp);
                continue;
            }
            if (line == "status") {
                Print("console page " + std::to_string(console.Page()) + ", " +
                      std::to_string(console.Midi().Sets().size()) + " MSC SET received, " +
                      std::to_string(console.Telnet().Lines().size()) + " command lines; surface " +
                      std::to_string(surface.TotalNrpn()) + " motor moves, " +
                      std::to_string(surface.TotalCoarse()) + " coarse");
                continue;
            }
            std::string err;
            // A failed command is only shown here: an interactive session goes on and ends with
            // code 0.
            if (!RunScriptLine(line, targets, &err)) Print("! " + err);
        }
    }
    Print("surfmix-sim: the console received " + std::to_string(console.Midi().Sets().size()) +
          " MSC SET and " + std::to_string(console.Telnet().Lines().size()) +
          " command lines; the surface received " + std::to_string(surface.TotalNrpn()) +
          " motor moves and " + std::to_string(surface.TotalCoarse()) + " coarse messages");
    // Stopped while the surface and the link still exist, and after the totals above have been
    // read.
    console.Stop();
    return code;
}
