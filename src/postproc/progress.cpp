/*
 * Turns a step's progress calls into WM_POSTPROC_PROGRESS messages for the window, and turns such
 * messages back into typed events. Text travels as a heap std::string whose pointer is the lParam:
 * PostString gives it to the message and frees it only when posting fails, and TakePostProcEvent
 * takes it over with a unique_ptr. Numbers travel in the lParam itself.
 */
#include "postproc/progress.h"

#include <memory>

#include "platform/resources.h"

namespace quivern {

std::optional<TPostProcEvent> TakePostProcEvent(const PostedMessage& msg) {
    // Codes above ProgMessageText are unknown, and ProgPassword has no payload to unpack here.
    if (msg.message != WM_POSTPROC_PROGRESS || msg.wParam > ProgMessageText || msg.wParam == ProgPassword)
        return std::nullopt;
    TPostProcEvent event;
    event.code = static_cast<ProgCode>(msg.wParam);
    // A job message carries text only when its lParam is neither 0 nor 1, the two end-of-job
    // values.
    const bool carriesText = event.code == ProgFile || event.code == ProgMessageText ||
                             (event.code == ProgJob && msg.lParam != 0 && msg.lParam != 1);
    if (carriesText) {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(msg.lParam));
        if (!text) return std::nullopt;
        event.text = std::move(*text);
        event.hasText = true;
    } else {
        event.number = static_cast<std::int64_t>(msg.lParam);
    }
    return event;
}

std::string FormatMessageText(std::uint32_t stringId, std::initializer_list<std::string> args) {
    const std::string text = LoadString(stringId);
    std::string out;
    auto next = args.begin();
    // Each "%s" takes the next argument. Once the arguments run out, a "%s" is copied as it is,
    // and surplus arguments are dropped: "%s in %s" with {"a.rar"} gives "a.rar in %s".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void CPostProcContext::PostString(ProgCode code, std::string_view text) const {
    auto* copy = new std::string(text);
    if (!PostMessageTo(m_window, WM_POSTPROC_PROGRESS, code, reinterpret_cast<LParam>(copy))) delete copy;
}

void CPostProcContext::PostFile(std::string_view text) const {
    PostString(ProgFile, text);
}

void CPostProcContext::PostStatus(std::uint32_t stringId) const {
    PostMessageTo(m_window, WM_POSTPROC_PROGRESS, ProgStatus, static_cast<LParam>(stringId));
}

void CPostProcContext::PostPermille(std::uint32_t permille) {
    // After ResetPermille the last value is -1, so a new step's first value is posted even when it
    // is 0.
    const int value = permille > 1000 ? 1000 : static_cast<int>(permille);
    if (value == m_lastPermille) return;
    m_lastPermille = value;
    PostMessageTo(m_window, WM_POSTPROC_PROGRESS, ProgPermille, value);
}

void CPostProcContext::PostMessage(std::uint32_t stringId) const {
    PostMessageTo(m_window, WM_POSTPROC_PROGRESS, ProgMessage, static_cast<LParam>(stringId));
}

void CPostProcContext::PostMessageText(std::string_view text) const {
    PostString(ProgMessageText, text);
}

void CPostProcContext::PostNeedBlocks(std::uint32_t count) const {
    PostMessageTo(m_window, WM_POSTPROC_PROGRESS, ProgNeedBlocks, static_cast<LParam>(count));
}

void CPostProcContext::PostJobStart(std::string_view nzbPath) const {
    PostString(ProgJob, nzbPath);
}

void CPostProcContext::PostJobEnd(bool success) const {
    PostMessageTo(m_window, WM_POSTPROC_PROGRESS, ProgJob, success ? 1 : 0);
}

}  // namespace quivern
