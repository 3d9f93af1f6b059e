#include "orvixtool/config/keychain_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <memory>

namespace devod {
namespace {

QString Service() { return QString::fromLatin1(KeychainSecretStore::kService); }

QString KeyName(const std::string& key) { return QString::fromStdString(key); }

// Starts job and waits for its end, at most timeout; nullptr when it did not end in time. Such a
// job is let go rather than deleted: the keyring may still call it back (it keeps a pointer to
// it), so it deletes itself whenever it ends.
template <typename JobType>
std::unique_ptr<JobType> RunToEnd(std::unique_ptr<JobType> job, std::chrono::milliseconds timeout) {
    job->setAutoDelete(false);
    QEventLoop loop;
    bool ended = false;
    // The loop is the context of both connections: they go with it, so a job that ends after the
    // time-out reaches nothing of this call.
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&ended, &loop] {
        ended = true;
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (ended) return job;
    job->setAutoDelete(true);
    (void)job.release();
    return nullptr;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

bool KeychainSecretStore::CanRun() const {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread() && !gave_up_;
}

SecretResult KeychainSecretStore::Read(const std::string& key, std::string* secret) {
    if (!CanRun()) return SecretResult::kUnavailable;
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(Service());
    job->setKey(KeyName(key));
    job = RunToEnd(std::move(job), timeout_);
    if (!job) return GiveUp();
    switch (job->error()) {
        case QKeychain::NoError: {
            const QByteArray data = job->binaryData();
            secret->assign(data.constData(), static_cast<size_t>(data.size()));
            return SecretResult::kOk;
        }
        case QKeychain::EntryNotFound: return SecretResult::kNotFound;
        default: return SecretResult::kUnavailable;
    }
}

SecretResult KeychainSecretStore::Write(const std::string& key, const std::string& secret) {
    if (!CanRun()) return SecretResult::kUnavailable;
    auto job = std::make_unique<QKeychain::WritePasswordJob>(Service());
    job->setKey(KeyName(key));
    job->setBinaryData(QByteArray(secret.data(), static_cast<qsizetype>(secret.size())));
    job = RunToEnd(std::move(job), timeout_);
    if (!job) return GiveUp();
    return job->error() == QKeychain::NoError ? SecretResult::kOk : SecretResult::kUnavailable;
}

SecretResult KeychainSecretStore::Remove(const std::string& key) {
    if (!CanRun()) return SecretResult::kUnavailable;
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(Service());
    job->setKey(KeyName(key));
    job = RunToEnd(std::move(job), timeout_);
    if (!job) return GiveUp();
    const QKeychain::Error error = job->error();
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound
               ? SecretResult::kOk
               : SecretResult::kUnavailable;
}

SecretResult KeychainSecretStore::GiveUp() {
    gave_up_ = true;
    return SecretResult::kUnavailable;
}

}  // namespace devod
