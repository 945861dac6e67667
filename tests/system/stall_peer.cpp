// A JACK peer whose process callback stops returning: it registers a MIDI port each way,
// connects its output to the port named on its command line, says "ready", and from its first
// SIGUSR1 on never finishes a cycle again, holding up every client the server runs after it.
// Killed to go away.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

volatile sig_atomic_t g_stuck = 0;
jack_port_t* g_out = nullptr;

int Process(jack_nframes_t frames, void*) {
    jack_midi_clear_buffer(jack_port_get_buffer(g_out, frames));
    while (g_stuck != 0)
        usleep(100000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <client> <port to feed>\n", argv[0]);
        return 2;
    }
    signal(SIGUSR1, [](int) { g_stuck = 1; });
    jack_client_t* client = jack_client_open(argv[1], JackNoStartServer, nullptr);
    if (client == nullptr) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    g_out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, &Process, nullptr);
    if (g_out == nullptr || jack_activate(client) != 0 ||
        jack_connect(client, jack_port_name(g_out), argv[2]) != 0) {
        std::fprintf(stderr, "could not join the graph\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
