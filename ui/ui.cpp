#include "ui/ui.h"

#include <atomic>
#include <cstdlib>

namespace surfmix::ui {
namespace {
std::atomic<Toolkit*> g_toolkit{nullptr};
}

Toolkit& Ui() {
    Toolkit* t = g_toolkit.load(std::memory_order_acquire);
    if (t == nullptr) std::abort();  // a toolkit is installed before anything shows a window
    return *t;
}

void SetUi(Toolkit* toolkit) {
    g_toolkit.store(toolkit, std::memory_order_release);
}

}  // namespace surfmix::ui
