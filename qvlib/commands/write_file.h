// Image writes: the firmware, the speed-camera database and the voice data go to a device in
// download mode as whole files, byte for byte, and the bootloader through its own start command.
//
// qv::CWriteFile: announces the write with its command text ("wb\r", "wd\r", "wv\r"), confirms it
// with "y" and streams the file in 4096-byte blocks, listening 100 ms after each. Everything the
// device says lands in one 4096-byte reply buffer that starts over from its beginning when full;
// after the stream a 1500 ms pause and a 300 ms read collect the rest. Success when the reply holds
// "WriteSucceed!"; every failure verdict, and none, is 2.
//
// qv::CWriteBootloader: the start command at 9600 baud, then the image at 115200 baud without
// listening, then the prompt "QV>>" within 1000 ms plus a 500 ms read as the verdict. The port is
// left at 115200 baud.
//
// Both take only a regular file (a FIFO or device node would block the session thread, where
// closing the port could not end the wait), and refuse, before anything is sent or reopened and
// with the progress left as it was, a file that cannot be opened, is empty, or is larger than the
// progress exports can count (INT32_MAX bytes). Otherwise they set the progress range to 0 and the
// size found at the open, and advance the position by the bytes sent. They send exactly that many
// bytes: a file that ends sooner or goes on longer has changed under the write, which then fails
// whatever the device says. A port closed under the command ends it at its next send or read.
//
// Each leaves its verdict in the session's write verdict text: the device's word, or the
// library's own reason (kVerdict... below).
#pragma once

#include <string>

#include "qvlib/session/command.h"
#include "qvlib/util/regular_file.h"

namespace qv {

// The verdict texts of the library's own.
inline constexpr const char* kVerdictNone = "no verdict";
inline constexpr const char* kVerdictCannotOpen = "file cannot be opened";
inline constexpr const char* kVerdictNotRegular = "not a regular file";
inline constexpr const char* kVerdictEmpty = "empty file";
inline constexpr const char* kVerdictTooLarge = "file too large";
inline constexpr const char* kVerdictSizeChanged = "file changed size during the write";
inline constexpr const char* kVerdictPortWrite = "the port did not take the whole image";
inline constexpr const char* kVerdictNoPrompt = "no prompt after the bootloader";

class CWriteFile : public CCommand {
public:
    static constexpr uint32_t kBlockSize = 4096;

    // `verdict` holds kVerdictSize bytes.
    CWriteFile(CSerialPort* port, CProgressInfo* progress, const ModelInfo* model, char* verdict,
               std::string command_text, std::string path)
        : CCommand(port, progress, model),
          verdict_(verdict),
          command_text_(std::move(command_text)),
          path_(std::move(path)) {}

    int Execute() override;

    // The device's word in a write's reply: "WriteSucceed!", else the first failure word found
    // ("WriteFail", "CheckSumErr", "ErrorInFormat", "ID Mismatch", without their "*"), else
    // kVerdictNone.
    static const char* DeviceVerdict(const char* reply);

private:
    char* verdict_;
    std::string command_text_;
    std::string path_;
};

class CWriteBootloader : public CCommand {
public:
    static constexpr const char* kStartCommand = "_D Y B01A 000F\r";
    static constexpr int kStartBaud = 9600;
    static constexpr int kTransferBaud = 115200;

    CWriteBootloader(CSerialPort* port, CProgressInfo* progress, const ModelInfo* model,
                     char* verdict, std::string path)
        : CCommand(port, progress, model), verdict_(verdict), path_(std::move(path)) {}

    int Execute() override;

private:
    char* verdict_;
    std::string path_;
};

// An image opened for a write: the file and the size it had at the open.
struct Image {
    util::FilePtr file;
    uint32_t size = 0;
};

// Opens the image at `path` when it can be written: a regular file of 1 to INT32_MAX bytes. Then
// sets the progress range to 0 and its size, the position to 0, and returns null. Otherwise
// returns the verdict that refuses it, with the progress untouched.
const char* OpenImage(const std::string& path, CProgressInfo& progress, Image* image);

}  // namespace qv
