/*
 * Holds the current secret store as an atomic pointer, nullptr meaning the file's own
 * NullSecretStore. ScopedSecretStore swaps a store in and puts the previous one back on
 * destruction, so scopes must end in reverse order.
 */
#include "orvixtool/config/secret_store.h"

#include <atomic>

namespace devod {
namespace {

NullSecretStore g_no_keyring;
std::atomic<ISecretStore*> g_current{nullptr};  // nullptr: g_no_keyring

}  // namespace

ISecretStore& CurrentSecretStore() {
    ISecretStore* store = g_current.load();
    return store != nullptr ? *store : g_no_keyring;
}

ScopedSecretStore::ScopedSecretStore(ISecretStore& store) : previous_(g_current.exchange(&store)) {}

ScopedSecretStore::~ScopedSecretStore() { g_current.store(previous_); }

}  // namespace devod
