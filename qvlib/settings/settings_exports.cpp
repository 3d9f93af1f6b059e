// The settings list and user point exports, and the four transfers.
#include "qvlib/session/device_table.h"
#include "qvlib/session/qvlib.h"
#include "qvlib/settings/records.h"
#include "qvlib/settings/user_db.h"
#include "qvlib/settings/user_setting.h"

namespace {

using Member = qv::SettingsList qv::SettingsLists::*;

// What a settings Get returns for an index at or beyond the count.
constexpr int kNoSettingsValue = -1;

// Runs `use` on the session's lists under their lock; `failed` when the port has no session.
template <typename Result, typename Use>
Result WithLists(int port, Result failed, Use use) {
    // Find gives null for a port without an open session, and then every export returns its
    // failure value without taking any lock. That value is 0 or 0u, or -1 for GetUserSettingWord.
    qv::CQv* session = qv::Devices().Find(port);
    if (session == nullptr) return failed;
    qv::SessionLists& lists = session->Lists();
    // The lock is held for the whole of `use`, so a bounds check and the access after it cannot be
    // split by the session thread writing the same list.
    std::lock_guard lock(lists.mutex);
    return use(lists);
}

// Indexes are compared unsigned, so that a negative one counts as too large.
template <typename List>
bool InRange(const List& list, int index) {
    // Worked: an index of -1 becomes 4294967295, which is never below a size. A negative index
    // therefore fails exactly as an index past the end does.
    return static_cast<uint32_t>(index) < list.size();
}

// With empty_first each Add leaves the list holding only the new value. The macro uses this for
// GMT, SummerTime and TimeSet, while the other three lists append. A session's Add always returns
// 1.
int Add(int port, Member member, int value, bool empty_first) {
    return WithLists(port, 0, [&](qv::SessionLists& lists) {
        qv::SettingsList& list = lists.settings.*member;
        if (empty_first) list.clear();
        list.push_back(value);
        return 1;
    });
}

int Get(int port, Member member, int index) {
    return WithLists(port, 0, [&](qv::SessionLists& lists) {
        const qv::SettingsList& list = lists.settings.*member;
        // The failure values differ: an index outside the list gives -1, but a port without a
        // session gives 0 from WithLists.
        return InRange(list, index) ? list[static_cast<uint32_t>(index)] : kNoSettingsValue;
    });
}

unsigned int Count(int port, Member member) {
    return WithLists(port, 0u, [&](qv::SessionLists& lists) {
        return static_cast<unsigned int>((lists.settings.*member).size());
    });
}

template <typename List>
int EraseAt(List& list, int index) {
    if (!InRange(list, index)) return 0;
    // Erasing moves the later entries down by one. For example, deleting index 1 of {1, 2, 3}
    // leaves {1, 3}.
    list.erase(list.begin() + static_cast<uint32_t>(index));
    return 1;
}

int Delete(int port, Member member, int index) {
    return WithLists(
        port, 0, [&](qv::SessionLists& lists) { return EraseAt(lists.settings.*member, index); });
}

int DeleteAll(int port, Member member) {
    return WithLists(port, 0, [&](qv::SessionLists& lists) {
        (lists.settings.*member).clear();
        // Returns 1 even when the list was already empty.
        return 1;
    });
}

}  // namespace

// The five members of one settings list's family.
#define QV_SETTINGS_LIST(Stem, member, empty_first, DeleteAllName)        \
    QV_API int Add##Stem(int port, int value) {                           \
        return Add(port, &qv::SettingsLists::member, value, empty_first); \
    }                                                                     \
    QV_API int Get##Stem(int port, int index) {                           \
        return Get(port, &qv::SettingsLists::member, index);              \
    }                                                                     \
    QV_API unsigned int Get##Stem##Count(int port) {                      \
        return Count(port, &qv::SettingsLists::member);                   \
    }                                                                     \
    QV_API int Delete##Stem(int port, int index) {                        \
        return Delete(port, &qv::SettingsLists::member, index);           \
    }                                                                     \
    QV_API int DeleteAllName(int port) { return DeleteAll(port, &qv::SettingsLists::member); }

extern "C" {

// The delete-all name is passed separately because it does not follow from the stem, as
// DeleteAllUserSpeeds and DeleteAllSpeedUnit differ in form.
QV_SETTINGS_LIST(UserSpeed, user_speed, false, DeleteAllUserSpeeds)
QV_SETTINGS_LIST(WarningBySecond, warning_by_second, false, DeleteAllWarningBySeconds)
QV_SETTINGS_LIST(SpeedUnit, speed_unit, false, DeleteAllSpeedUnit)
QV_SETTINGS_LIST(GMT, gmt, true, DeleteAllGMT)
QV_SETTINGS_LIST(SummerTime, summer_time, true, DeleteAllSummerTime)
QV_SETTINGS_LIST(TimeSet, time_set, true, DeleteAllTimeSet)

QV_API int AddUserDB(int port, const UserPointEntry* entry) {
    // A null entry fails before the port is looked up, so it fails even on an open session.
    if (entry == nullptr) return 0;
    return WithLists(port, 0, [&](qv::SessionLists& lists) {
        // The entry is packed into the device's record form when it is added. A field wider than
        // its bits therefore comes back cut when GetUserDB unpacks it.
        lists.user_points.push_back(qv::PackUserPoint(*entry));
        return 1;
    });
}

QV_API int GetUserDB(int port, int index, UserPointEntry* entry) {
    if (entry == nullptr) return 0;
    return WithLists(port, 0, [&](qv::SessionLists& lists) {
        // On an index outside the list, *entry is left as the caller had it.
        if (!InRange(lists.user_points, index)) return 0;
        *entry = qv::UnpackUserPoint(lists.user_points[static_cast<uint32_t>(index)]);
        return 1;
    });
}

QV_API unsigned int GetUserDBCount(int port) {
    return WithLists(port, 0u, [&](qv::SessionLists& lists) {
        return static_cast<unsigned int>(lists.user_points.size());
    });
}

QV_API int DeleteUserDB(int port, int index) {
    return WithLists(port, 0,
                     [&](qv::SessionLists& lists) { return EraseAt(lists.user_points, index); });
}

QV_API int DeleteAllUserDBs(int port) {
    return WithLists(port, 0, [&](qv::SessionLists& lists) {
        lists.user_points.clear();
        return 1;
    });
}

QV_API int ReqGetUserSetting(int port) {
    qv::CQv* session = qv::Devices().Find(port);
    if (session == nullptr) return 0;
    // Result 1 means only that the command was handed over. The read itself fills the lists later
    // on the session thread, under their mutex.
    return session->PostCommand(session->MakeCommand<qv::CGetUserSetting>(&session->Lists())) ? 1
                                                                                              : 0;
}

QV_API int GetUserSettingWord(int port, int index) {
    return WithLists(port, -1, [&](qv::SessionLists& lists) {
        const auto& words = lists.settings_words;
        // Gives -1 before the first successful read, and for an index outside 0..15 by the same
        // unsigned comparison as InRange.
        if (!words || static_cast<uint32_t>(index) >= words->size()) return -1;
        // The words are unsigned, so a slot of FFFF comes back as 65535, not -1. A caller wanting
        // signed values casts to int16_t.
        return static_cast<int>((*words)[static_cast<uint32_t>(index)]);
    });
}

QV_API int ReqSetUserSetting(int port) {
    qv::CQv* session = qv::Devices().Find(port);
    if (session == nullptr) return 0;
    qv::SettingsLists copies;
    {
        std::lock_guard lock(session->Lists().mutex);
        // The copy is taken under the lock and the lock is released before posting. Changes made
        // after this point do not reach the write.
        copies = session->Lists().settings;
    }
    return session->PostCommand(session->MakeCommand<qv::CSetUserSetting>(std::move(copies))) ? 1
                                                                                              : 0;
}

QV_API int ReqGetUserDB(int port) {
    qv::CQv* session = qv::Devices().Find(port);
    // The list is emptied only when the request can be handed over: a running command may be a
    // read filling it, and a refused request must not lose it.
    if (session == nullptr || session->GetQueryState() == qv::kStateRunning) return 0;
    {
        std::lock_guard lock(session->Lists().mutex);
        // CGetUserDB appends the kept records to this list, so this clearing is what makes a read
        // replace the database instead of adding to it.
        session->Lists().user_points.clear();
    }
    return session->PostCommand(session->MakeCommand<qv::CGetUserDB>(&session->Lists())) ? 1 : 0;
}

QV_API int ReqSetUserDB(int port) {
    qv::CQv* session = qv::Devices().Find(port);
    if (session == nullptr) return 0;
    std::vector<qv::UserPointRecord> copy;
    {
        std::lock_guard lock(session->Lists().mutex);
        // The copy is taken as for the settings, so the write sends the database as it stood at
        // the request.
        copy = session->Lists().user_points;
    }
    return session->PostCommand(session->MakeCommand<qv::CSetUserDB>(std::move(copy))) ? 1 : 0;
}

}  // extern "C"
