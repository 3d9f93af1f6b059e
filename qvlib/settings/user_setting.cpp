/*
 * Runs the two settings transfers on the session thread. The read replaces the lists and the raw
 * words together, and only after "Completed!" and a valid line. The write sends the copies it was
 * built with and judges it by one short read.
 */
#include "qvlib/settings/user_setting.h"

#include <string>

namespace qv {

int CGetUserSetting::Execute() {
    SendText("ra\r");
    Pause(100);
    SendText("y");
    Pause(100);
    ReplyBuffer<1024> reply;
    ReadReply(reply, 1000);
    if (!HasMarker(reply.text, "Completed!")) return kResultFailure;
    const auto words = FindSettingsWords(reply.text);
    if (!words) return kResultFailure;
    SettingsLists lists = ListsFromWords(*words);
    // The words are parsed before the lock, so the session's mutex is held only for the two
    // assignments.
    std::lock_guard lock(lists_->mutex);
    lists_->settings = std::move(lists);
    lists_->settings_words = *words;
    return kResultSuccess;
}

int CSetUserSetting::Execute() {
    SendText("wa\r");
    Pause(100);
    SendText("y");
    Pause(100);
    const std::string text = FormatSettingsWrite(copies_);
    SendText(text.data(), static_cast<uint32_t>(text.size()));
    Pause(100);
    ReplyBuffer<1024> reply;
    ReadReply(reply, 100);
    return HasMarker(reply.text, "WriteSucceed!") ? kResultSuccess : kResultFailure;
}

}  // namespace qv
