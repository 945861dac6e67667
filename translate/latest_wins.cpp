#include "translate/latest_wins.h"

#include <bitset>

#include "core/state.h"
#include "translate/encoders.h"

namespace surfmix {

std::vector<Superseded> FindSuperseded(const std::deque<ControlEvent>& records) {
    std::vector<Superseded> result(records.size());
    // The two control bytes of an MSC SET: page 1..127, executor 0..127 on it; motor faders are
    // 0..29.
    std::bitset<128 * 128> msc_later;
    std::bitset<kFadersPerPage> feedback_later;
    // Console levels aimed when handled: between two page changes the same executor lands on
    // the same fader.
    std::bitset<65536> executor_later;
    for (std::size_t i = records.size(); i-- > 0;) {
        const ControlEvent& e = records[i];
        // A page change or a restore acts where it stands, after the record's own sends: nothing
        // before it is replaced by what follows it.
        if (e.NewPage != 0 || e.PageStep != 0 || e.LinkBack != 0 || e.SurfaceBack != 0) {
            msc_later.reset();
            feedback_later.reset();
            executor_later.reset();
        }
        // Only a SET that can be sent has anything to replace; equal bytes, equal executor.
        if (e.MscRequested != 0 && e.MscFader >= 1 && e.MscPage >= 1 && e.MscPage <= kLastMscPage) {
            const std::size_t control = static_cast<std::size_t>(e.MscPage) * 128 + e.MscFader - 1;
            result[i].msc = msc_later.test(control);
            msc_later.set(control);
        }
        if (e.FeedbackRequested != 0 && e.FeedbackByExecutor != 0) {
            const auto executor = static_cast<std::uint16_t>(e.FeedbackExecutor);
            result[i].feedback = executor_later.test(executor);
            executor_later.set(executor);
        } else if (e.FeedbackRequested != 0 && e.FeedbackFader >= 0 &&
                   e.FeedbackFader < kFadersPerPage) {
            result[i].feedback = feedback_later.test(e.FeedbackFader);
            feedback_later.set(e.FeedbackFader);
        }
    }
    return result;
}

}  // namespace surfmix
