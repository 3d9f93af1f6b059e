#include "qvlib/commands/write_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvlib/session/qv.h"

namespace qv {
namespace {

// Copies a verdict into the session's verdict text, cut to its size.
void SetVerdict(char* verdict, const char* text) {
    std::strncpy(verdict, text, kVerdictSize - 1);
    verdict[kVerdictSize - 1] = '\0';
}

// Sends exactly `size` bytes of the image in blocks of CWriteFile::kBlockSize through
// `send_block`, keeping the progress at the bytes sent. False when the file does not hold exactly
// that many bytes any more: it ended sooner, or it has more to give after them (then the extra
// bytes are not sent); also false, at once, when `send_block` says its block did not go out.
template <typename SendBlock>
bool StreamImage(std::FILE* file, uint32_t size, CProgressInfo& progress, SendBlock send_block) {
    std::vector<char> block(CWriteFile::kBlockSize);
    uint32_t sent = 0;
    while (sent < size) {
        const size_t want = std::min<size_t>(block.size(), size - sent);
        const size_t count = std::fread(block.data(), 1, want, file);
        if (count == 0) return false;
        // A block the port did not take whole ends the stream: the device would get a cut image.
        if (!send_block(block.data(), static_cast<uint32_t>(count))) return false;
        sent += static_cast<uint32_t>(count);
        progress.SetPos(sent);
    }
    char extra;
    return std::fread(&extra, 1, 1, file) == 0;
}

}  // namespace

const char* OpenImage(const std::string& path, CProgressInfo& progress, Image* image) {
    int64_t size = 0;
    switch (util::OpenRegularFile(path.c_str(), &image->file, &size)) {
        case util::FileOpen::kOpened: break;
        case util::FileOpen::kCannotOpen: return kVerdictCannotOpen;
        case util::FileOpen::kNotRegular: return kVerdictNotRegular;
    }
    if (size <= 0) {
        image->file.reset();
        return kVerdictEmpty;
    }
    // The progress exports return int: a larger size would read as a negative total.
    if (size > INT32_MAX) {
        image->file.reset();
        return kVerdictTooLarge;
    }
    image->size = static_cast<uint32_t>(size);
    progress.SetRange(0, image->size);
    progress.SetPos(0);
    return nullptr;
}

const char* CWriteFile::DeviceVerdict(const char* reply) {
    if (HasMarker(reply, "WriteSucceed!")) return "WriteSucceed!";
    static constexpr const char* kFailures[][2] = {{"WriteFail*", "WriteFail"},
                                                   {"CheckSumErr*", "CheckSumErr"},
                                                   {"ErrorInFormat*", "ErrorInFormat"},
                                                   {"ID Mismatch*", "ID Mismatch"}};
    for (const auto& failure : kFailures) {
        if (HasMarker(reply, failure[0])) return failure[1];
    }
    return kVerdictNone;
}

int CWriteFile::Execute() {
    Image image;
    if (const char* refused = OpenImage(path_, *progress_, &image)) {
        SetVerdict(verdict_, refused);
        return kResultFailure;
    }
    SetVerdict(verdict_, kVerdictNone);  // what stays when the port is closed under the write

    ReplyBuffer<kBlockSize> reply;
    bool port_lost = false;
    SendText(command_text_.c_str());
    Pause(100);
    AppendReply(reply, 100);
    SendText("y");
    Pause(100);
    AppendReply(reply, 100);

    const bool whole =
        StreamImage(image.file.get(), image.size, *progress_, [&](const char* data, uint32_t size) {
            if (!SendText(data, size)) {
                port_lost = true;
                return false;
            }
            Pause(0);
            AppendReply(reply, 100);
            // later replies overwrite the buffer from its start
            if (reply.Full()) reply.fill = 0;
            return true;
        });
    // Also after a file that changed: the device's answer to the cut stream is collected, so that
    // it does not wait on the line for the next command.
    Pause(1500);
    AppendReply(reply, 300);
    const char* verdict = port_lost ? kVerdictPortWrite
                          : whole   ? DeviceVerdict(reply.text)
                                    : kVerdictSizeChanged;
    SetVerdict(verdict_, verdict);
    return whole && HasMarker(reply.text, "WriteSucceed!") ? kResultSuccess : kResultFailure;
}

int CWriteBootloader::Execute() {
    Image image;
    if (const char* refused = OpenImage(path_, *progress_, &image)) {
        SetVerdict(verdict_, refused);
        return kResultFailure;
    }
    SetVerdict(verdict_, kVerdictNone);  // what stays when the port is lost under the write

    SwitchBaudRate(kStartBaud);
    SendText(kStartCommand);
    Pause(100);
    SwitchBaudRate(kTransferBaud);

    bool port_lost = false;
    const bool whole =
        StreamImage(image.file.get(), image.size, *progress_, [&](const char* data, uint32_t size) {
            if (!SendText(data, size)) {
                port_lost = true;
                return false;
            }
            Pause(0);
            return true;
        });
    Pause(1000);
    ReplyBuffer<4096> reply;
    ReadReply(reply, 500);
    const bool prompt = HasMarker(reply.text, "QV>>");
    SetVerdict(verdict_, port_lost ? kVerdictPortWrite
                         : !whole  ? kVerdictSizeChanged
                         : prompt  ? "QV>>"
                                   : kVerdictNoPrompt);
    return whole && prompt ? kResultSuccess : kResultFailure;
}

}  // namespace qv
