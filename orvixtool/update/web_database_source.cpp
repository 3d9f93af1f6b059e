/*
 * Gets a database file for the write from the web shop, with a file on the PC as the fallback, and
 * records the write's outcome in the shop's update log. Prepare retries the login until the
 * catalogue returns links, then retries the selection until a name is chosen, downloads that file
 * to kWorkFile and asks the owner to confirm. Any failed stage can offer ManualPath, which runs
 * ChooseLocalFile instead. The chosen path is written into the caller's database_path_. Report
 * reuses the client that Prepare made, or creates one if Prepare never ran.
 */
#include "orvixtool/update/web_database_source.h"

#include <cstdio>
#include <filesystem>

#include "orvixtool/shell/main_window_link.h"
#include "orvixtool/web/http_client.h"
#include "orvixtool/web/link_extractor.h"

namespace devod {
namespace {

// The first call with a null buffer only measures the result. The second call writes size + 1
// characters, and the extra one is the terminator that std::string's buffer already has room for.
std::string Format(const char* pattern, const std::string& value) {
    std::string text(std::snprintf(nullptr, 0, pattern, value.c_str()), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, value.c_str());
    return text;
}

// Keeps only the last component, so "dir/a.hdr" becomes "a.hdr".
std::string FileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Restores the cursor however the download ends.
class WaitCursor {
public:
    explicit WaitCursor(IPrompt& prompt) : prompt_(prompt) { prompt_.SetWaitCursor(true); }
    ~WaitCursor() { prompt_.SetWaitCursor(false); }

private:
    IPrompt& prompt_;
};

}  // namespace

WebDatabaseSource::WebDatabaseSource(IPrompt& prompt, IWebPrompt& web_prompt,
                                     std::string& database_path)
    : prompt_(prompt), web_prompt_(web_prompt), database_path_(database_path) {}

WebDatabaseSource::~WebDatabaseSource() = default;

std::optional<ConfirmedDatabase> WebDatabaseSource::Prepare() {
    client_ = std::make_unique<CHttpClient>();
    CHttpClient& client = *client_;
    std::string email;
    LinkList links;
    for (;;) {
        // Cleared on every attempt, so no path from an earlier run survives a retry or reaches the
        // no-response log below.
        database_path_.clear();
        std::optional<LoginInput> login = web_prompt_.LoginDialog();
        if (!login) return std::nullopt;
        email = login->email;
        if (!client.Login(login->email, login->password)) {
            client.SendLog(email, database_path_, kResultNoResponse);
            if (prompt_.MessageBox(kCannotConnectServerText, "Error", kMbYesNo) == kIdYes) {
                return ManualPath(email);
            }
            return std::nullopt;
        }
        try {
            // serial_ picks which catalogue is read.
            links = client.GetLinks(serial_ ? kSerialCataloguePath : kCataloguePath);
        } catch (const PageError& error) {
            // A page the parser is not trusted with says nothing about the account: the owner
            // is told why and offered the file on the PC.
            std::string question =
                std::string(error.what()) + "\r\n\r\nDo you want to update manually?";
            if (prompt_.MessageBox(question, "Error", kMbYesNo) == kIdYes) {
                return ManualPath(email);
            }
            return std::nullopt;
        }
        // Links mean the account was accepted. An empty list counts as a rejected account: the
        // failed-login dialog is shown and the loop asks for the login again.
        if (!links.empty()) break;
        web_prompt_.FailedLoginDialog();  // a rejected account: ask again
    }

    std::string name;
    for (;;) {
        std::optional<std::string> choice = web_prompt_.SelectDatabase(links);
        if (!choice) {
            if (prompt_.MessageBox("Do you want to find an update file on your PC?", "",
                                   kMbYesNo) == kIdYes) {
                return ManualPath(email);
            }
            return std::nullopt;
        }
        // An empty name means the dialog was confirmed without a selection. The owner is told to
        // pick one and the list is shown again.
        if (!choice->empty()) {
            name = *choice;
            break;
        }
        prompt_.MessageBox("Please select a database from the list", kAppTitle, kMbOk);
    }

    std::string url = CHttpClient::FindLink(links, name);
    bool downloaded;
    {
        // The scope ends before any message box, so the cursor is restored even if DownloadUrl
        // throws.
        WaitCursor wait(prompt_);
        downloaded = client.DownloadUrl(url, kWorkFile);
    }
    if (downloaded) {
        database_path_ = kWorkFile;
        std::string question = Format("You have selected the \"%s\" database. Upload now?", name);
        // If the owner declines here, the result is nothing, but database_path_ keeps kWorkFile.
        if (prompt_.MessageBox(question, kAppTitle, kMbYesNo) != kIdYes) return std::nullopt;
        return ConfirmedDatabase{database_path_, name, email};
    }
    client.SendLog(email, name, kResultDownloadFailed);
    if (prompt_.MessageBox("Failed to download file.\r\n\r\nDo you want to update manually?",
                           "Error", kMbYesNo) == kIdYes) {
        return ManualPath(email);
    }
    return std::nullopt;
}

std::optional<ConfirmedDatabase> WebDatabaseSource::ManualPath(const std::string& email) {
    if (!ChooseLocalFile()) return std::nullopt;
    // The log learns which file it was, not where the owner keeps it.
    return ConfirmedDatabase{database_path_, FileName(database_path_), email};
}

// Only HTTP status 200 counts as a taken record. Any other status, a time-out, or an error derived
// from std::exception is turned into a sentence for the owner.
std::string WebDatabaseSource::Report(const ConfirmedDatabase& database, bool written) {
    try {
        if (!client_) client_ = std::make_unique<CHttpClient>();
        const long status = client_->PostLog(database.email, database.log_name,
                                             written ? kResultSuccess : kResultWriteFailed);
        if (status == 200) return "";
        return "the shop refused the record: it answered HTTP status " + std::to_string(status);
    } catch (const InternetError& error) {
        if (error.timed_out()) {
            return "the shop did not answer within " +
                   std::to_string(CHttpClient::LogBoundSeconds()) + " s";
        }
        return std::string("the connection to the shop failed: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("the record could not be sent: ") + error.what();
    }
}

bool WebDatabaseSource::ChooseLocalFile() {
    FileDialogRequest request;
    request.save = false;
    const std::string type = serial_ ? "mob" : "hdr";
    // For a serial device this gives "mob Files (*.mob)|*.mob|".
    request.filter = type + " Files (*." + type + ")|*." + type + "|";
    request.default_extension = type;
    request.initial_name = "*." + type;
    request.hide_read_only = true;
    std::optional<std::string> chosen = prompt_.FileDialog(request);
    if (!chosen) return false;
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(*chosen, error);
    // If absolute() fails, the chosen text is kept exactly as the dialog returned it.
    database_path_ = error ? *chosen : full.string();
    std::string question =
        Format("You have selected \" %s \". Are you sure?", FileName(database_path_));
    return prompt_.MessageBox(question, kAppTitle, kMbYesNo) == kIdYes;
}

}  // namespace devod
