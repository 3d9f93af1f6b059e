// Records and live state over SQL.
#include "common/records/sql_store.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <map>

#include "common/records/schema.h"

namespace records::internal {
namespace {

// Callers check the length first (IsUuid by size 36, Validate by size 64), so the loop stays
// inside the string.
bool IsHex(const std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Accepts the 8-4-4-4-12 form of 36 characters: dashes at 8, 13, 18 and 23, and hex digits of
// either case in between; the digits' values are not checked further.
bool IsUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t dash : {8u, 13u, 18u, 23u}) {
        if (s[dash] != '-') return false;
    }
    return IsHex(s, 0, 8) && IsHex(s, 9, 4) && IsHex(s, 14, 4) && IsHex(s, 19, 4) &&
           IsHex(s, 24, 12);
}

Status BadInput(const std::string& what) { return Status::Error(Errc::kBadInput, what); }

// Refuses an id that is not a UUID, a missing station or outcome, a negative image size or retry
// count, and a SHA-256 that is neither empty nor 64 hex digits.
Status Validate(const Record& r) {
    if (!IsUuid(r.id)) return BadInput("record id \"" + r.id + "\" is not a UUID");
    if (r.station.empty()) return BadInput("record " + r.id + " names no station");
    if (r.outcome.empty()) return BadInput("record " + r.id + " has no outcome");
    for (const auto& image : r.images) {
        if (image.size < 0) return BadInput("image " + image.name + " has a negative size");
        // The size test runs first, so IsHex never reads past a shorter string; an empty digest is
        // allowed.
        if (!image.sha256.empty() && (image.sha256.size() != 64 || !IsHex(image.sha256, 0, 64))) {
            return BadInput("image " + image.name + ": SHA-256 is not 64 hex digits");
        }
    }
    for (const auto& step : r.steps) {
        if (step.retries < 0) return BadInput("step " + step.name + " has negative retries");
    }
    return Status::Ok();
}

// This order is the order of RecordFrom's indices and of Add's values, so the three change
// together.
const char* kRecordColumns =
    "id, station, operator, port, device_id, serial, version_before, version_after, qc_verdict, "
    "qc_report, outcome, reason, started_ms, ended_ms, raw_text";

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none (a stray or missing
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF). NUL counts as invalid too:
// PostgreSQL's text cannot hold it.
size_t Utf8Length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    size_t n = 0;
    // lo and hi narrow the second byte where the lead byte alone cannot rule out a bad form. After
    // 0xE0 it must be at least 0xA0, after 0xF0 at least 0x90 (overlong forms), after 0xED at most
    // 0x9F (surrogates), and after 0xF4 at most 0x8F (beyond U+10FFFF).
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        // Continuation bytes 0x80..0xBF, 0xC0 and 0xC1 (which only begin overlong forms), and 0xF5
        // up cannot begin a sequence.
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the string is refused
    // without reading past it. E2 82 AC gives 3; ED A0 80 gives 0, since A0 is above 0x9F.
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
    }
    return n;
}

// Makes `field` valid UTF-8 (each invalid byte becomes U+FFFD) and notes its bytes as given in
// `raw` as "name=HEX" on a line of its own. A device may answer anything; the record keeps it.
void MakeValid(const std::string& name, std::string& field, std::string& raw) {
    // Each invalid byte is replaced on its own and the scan goes on at the next byte. "A\xFF"
    // becomes "A" followed by U+FFFD, and raw gains "name=41ff" and a newline: the whole field in
    // hex, not only the bad byte. A valid field leaves both unchanged.
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < field.size();) {
        const size_t n = Utf8Length(field, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            changed = true;
            ++i;
        } else {
            out.append(field, i, n);
            i += n;
        }
    }
    if (!changed) return;
    static const char* hex = "0123456789abcdef";
    raw += name + "=";
    for (unsigned char c : field) {
        raw += hex[c >> 4];
        raw += hex[c & 0x0f];
    }
    raw += "\n";
    field = std::move(out);
}

// The record as the store keeps it: every text field valid UTF-8, the bytes given in raw_text.
Record Storable(Record r) {
    // Notes collect in raw in field order, then images and steps by position ("image0.name",
    // "step1.outcome"). raw_text is made valid last and the notes are appended after it. The id is
    // left alone, since Validate already held it to a UUID.
    std::string raw;
    const std::pair<const char*, std::string*> fields[] = {{"station", &r.station},
                                                           {"operator", &r.operator_name},
                                                           {"port", &r.port},
                                                           {"device_id", &r.device_id},
                                                           {"serial", &r.serial},
                                                           {"version_before", &r.version_before},
                                                           {"version_after", &r.version_after},
                                                           {"qc_verdict", &r.qc_verdict},
                                                           {"qc_report", &r.qc_report},
                                                           {"outcome", &r.outcome},
                                                           {"reason", &r.reason}};
    for (const auto& [name, field] : fields) MakeValid(name, *field, raw);
    for (size_t i = 0; i < r.images.size(); ++i) {
        MakeValid("image" + std::to_string(i) + ".name", r.images[i].name, raw);
    }
    for (size_t i = 0; i < r.steps.size(); ++i) {
        MakeValid("step" + std::to_string(i) + ".name", r.steps[i].name, raw);
        MakeValid("step" + std::to_string(i) + ".outcome", r.steps[i].outcome, raw);
    }
    // What a record forwarded from a stage brings was noted there already.
    std::string given = r.raw_text;
    MakeValid("raw_text", given, raw);
    r.raw_text = given + raw;
    return r;
}

// Indices follow kRecordColumns; images and steps stay empty until LoadChildren fills them.
Record RecordFrom(const Row& row) {
    Record r;
    r.id = row.Text(0);
    r.station = row.Text(1);
    r.operator_name = row.Text(2);
    r.port = row.Text(3);
    r.device_id = row.Text(4);
    r.serial = row.Text(5);
    r.version_before = row.Text(6);
    r.version_after = row.Text(7);
    r.qc_verdict = row.Text(8);
    r.qc_report = row.Text(9);
    r.outcome = row.Text(10);
    r.reason = row.Text(11);
    r.started_ms = row.Int(12);
    r.ended_ms = row.Int(13);
    r.raw_text = row.Text(14);
    return r;
}

// "?, ?, ?" for n values.
std::string Marks(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

}  // namespace

// A NULL cell, or text that does not begin with a number in range, reads as 0. from_chars stops at
// the first non-digit, so "12x" reads as 12. An index past the row throws from at().
int64_t Row::Int(size_t i) const {
    const auto& cell = cells.at(i);
    int64_t value = 0;
    if (!cell ||
        std::from_chars(cell->data(), cell->data() + cell->size(), value).ec != std::errc())
        return 0;
    return value;
}

// Milliseconds since the epoch from the system clock, which can step back when the clock is set.
int64_t WallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first row of schema_version gives the version; a table without rows gives kFailed.
Result<int> SqlStore::SchemaVersion() {
    std::vector<Row> rows;
    if (Status s = c_->Exec("SELECT version FROM schema_version", {}, &rows); !s.ok()) return s;
    if (rows.empty()) return Status::Error(Errc::kFailed, "the store holds no schema version");
    return static_cast<int>(rows[0].Int(0));
}

// Cached in identity_ after the first success, so later calls run no query. Where the connection
// has a non-empty server identity query, its answer is put in front as "server/store". If that
// query fails for another reason than IsAway, the store's id stands alone. An IsAway failure is
// returned with nothing cached.
Result<std::string> SqlStore::Identity() {
    if (!identity_.empty()) return identity_;
    std::vector<Row> rows;
    if (Status s = c_->Exec("SELECT id FROM store_identity", {}, &rows); !s.ok()) return s;
    if (rows.empty()) return Status::Error(Errc::kFailed, url_ + " holds no identity");
    std::string id = rows[0].Text(0);
    if (*c_->ServerIdentityQuery()) {
        // The system identifier needs a role allowed to read it; the store's id alone tells
        // the stores apart where it is not.
        std::vector<Row> server;
        Status s = c_->Exec(c_->ServerIdentityQuery(), {}, &server);
        if (IsAway(s)) return s;
        if (s.ok() && !server.empty()) id = server[0].Text(0) + "/" + id;
    }
    identity_ = id;
    return id;
}

// One identity per URL; noting a URL again replaces it.
Status SqlStore::NoteServer(const std::string& url, const std::string& identity) {
    return c_->Exec(
        "INSERT INTO known_servers (url, identity) VALUES (?, ?) ON CONFLICT (url) DO UPDATE "
        "SET identity = excluded.identity",
        {url, identity});
}

// An empty string means the URL was never noted.
Result<std::string> SqlStore::NotedServer(const std::string& url) {
    std::vector<Row> rows;
    Status s = c_->Exec("SELECT identity FROM known_servers WHERE url = ?", {url}, &rows);
    if (!s.ok()) return s;
    return rows.empty() ? std::string() : rows[0].Text(0);
}

// Returns true when the record was added, and false when its id was already stored, in which case
// the stored record is kept. The exception is an open record with outcome "interrupted" and
// ended_ms 0. It is uncounted and removed with its images and steps, so the record given now takes
// its place, all in transaction t.
Result<bool> SqlStore::Add(const Record& given) {
    if (Status s = Validate(given); !s.ok()) return s;
    // Validation ran on the record as given, before its text was made valid.
    const Record r = Storable(given);
    Transaction t(*c_);
    if (Status s = t.Begin(); !s.ok()) return s;
    // An open record of this id gives way to the record given now.
    std::vector<Row> held;
    Status s = c_->Exec("SELECT outcome, ended_ms FROM records WHERE id = ?", {r.id}, &held);
    if (!s.ok()) return s;
    if (!held.empty() && held[0].Text(0) == "interrupted" && held[0].Int(1) == 0) {
        if (s = UncountFirstRun(r.id); !s.ok()) return s;
        for (const char* sql :
             {"DELETE FROM record_images WHERE record_id = ?",
              "DELETE FROM record_steps WHERE record_id = ?", "DELETE FROM records WHERE id = ?"}) {
            if (s = c_->Exec(sql, {r.id}); !s.ok()) return s;
        }
    }
    int64_t added = 0;
    s = c_->Exec(std::string("INSERT INTO records (") + kRecordColumns +
                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT (id) DO NOTHING",
                 {r.id, r.station, r.operator_name, r.port, r.device_id, r.serial, r.version_before,
                  r.version_after, r.qc_verdict, r.qc_report, r.outcome, r.reason, r.started_ms,
                  r.ended_ms, r.raw_text},
                 nullptr, &added);
    if (!s.ok()) return s;
    // A record already stored keeps the images and steps it came with.
    if (added == 0) return false;
    for (size_t i = 0; i < r.images.size(); ++i) {
        const auto& im = r.images[i];
        // seq is the position in the record, so LoadChildren's ORDER BY seq returns images and
        // steps in the order given.
        s = c_->Exec(
            "INSERT INTO record_images (record_id, seq, name, size, sha256) VALUES (?, ?, ?, ?, ?)",
            {r.id, static_cast<int64_t>(i), im.name, im.size, im.sha256});
        if (!s.ok()) return s;
    }
    for (size_t i = 0; i < r.steps.size(); ++i) {
        const auto& st = r.steps[i];
        s = c_->Exec(
            "INSERT INTO record_steps (record_id, seq, name, outcome, started_ms, ended_ms, "
            "retries) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {r.id, static_cast<int64_t>(i), st.name, st.outcome, st.started_ms, st.ended_ms,
             int64_t{st.retries}});
        if (!s.ok()) return s;
    }
    // An open record counts for the yield once it is closed.
    if (!IsOpen(r)) {
        if (s = CountFirstRun(r); !s.ok()) return s;
    }
    if (s = t.Commit(); !s.ok()) return s;
    return true;
}

// Filters are joined with AND; an empty string or an unset bound adds none. from_ms is inclusive
// and to_ms exclusive, so 1000 and 2000 keep starts 1000..1999. Newest first, with id breaking
// ties; a limit of 0 means no limit.
Result<std::vector<Record>> SqlStore::Find(const Query& q) {
    if (q.limit < 0) return BadInput("a query's limit cannot be negative");
    std::string where;
    std::vector<Value> params;
    auto add = [&](const char* condition, Value v) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
        params.push_back(std::move(v));
    };
    if (!q.serial.empty()) add("serial = ?", q.serial);
    if (!q.device_id.empty()) add("device_id = ?", q.device_id);
    if (!q.station.empty()) add("station = ?", q.station);
    if (!q.outcome.empty()) add("outcome = ?", q.outcome);
    if (q.from_ms) add("started_ms >= ?", *q.from_ms);
    if (q.to_ms) add("started_ms < ?", *q.to_ms);
    std::string sql = std::string("SELECT ") + kRecordColumns + " FROM records" + where +
                      " ORDER BY started_ms DESC, id DESC";
    if (q.limit > 0) {
        sql += " LIMIT ?";
        params.push_back(int64_t{q.limit});
    }
    return ReadRecords(sql, params);
}

Result<std::vector<Record>> SqlStore::ReadRecords(const std::string& sql,
                                                  const std::vector<Value>& params) {
    std::vector<Row> rows;
    if (Status s = c_->Exec(sql, params, &rows); !s.ok()) return s;
    std::vector<Record> out;
    for (const auto& row : rows) out.push_back(RecordFrom(row));
    if (Status s = LoadChildren(out); !s.ok()) return s;
    return out;
}

// Attaches images and steps to records already read, through a map from id to position. Ids go 500
// per IN list, so 1200 records take rounds of 500, 500 and 200, two statements each. Rows come
// sorted by record and seq, so each record's children are appended in stored order.
Status SqlStore::LoadChildren(std::vector<Record>& out) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < out.size(); ++i) index[out[i].id] = i;
    // Images and steps of the records found, a few hundred ids per statement.
    constexpr size_t kChunk = 500;
    for (size_t from = 0; from < out.size(); from += kChunk) {
        const size_t n = std::min(kChunk, out.size() - from);
        std::vector<Value> ids;
        for (size_t i = from; i < from + n; ++i) ids.push_back(out[i].id);
        std::vector<Row> children;
        Status s = c_->Exec(
            "SELECT record_id, name, size, sha256 FROM record_images WHERE "
            "record_id IN (" +
                Marks(n) + ") ORDER BY record_id, seq",
            ids, &children);
        if (!s.ok()) return s;
        for (const auto& row : children) {
            out[index[row.Text(0)]].images.push_back({row.Text(1), row.Int(2), row.Text(3)});
        }
        s = c_->Exec(
            "SELECT record_id, name, outcome, started_ms, ended_ms, retries FROM "
            "record_steps WHERE record_id IN (" +
                Marks(n) + ") ORDER BY record_id, seq",
            ids, &children);
        if (!s.ok()) return s;
        for (const auto& row : children) {
            out[index[row.Text(0)]].steps.push_back(
                {row.Text(1), row.Text(2), row.Int(3), row.Int(4), static_cast<int>(row.Int(5))});
        }
    }
    return Status::Ok();
}

// The condition matches the partial index records_failures word for word, so that the newest
// failures are read from it rather than found among every record.
Result<std::vector<Record>> SqlStore::LatestFailures(const std::string& station, int limit) {
    if (limit < 1) return BadInput("the failures' limit must be at least 1");
    std::string sql =
        std::string("SELECT ") + kRecordColumns + " FROM records WHERE outcome <> 'passed'";
    std::vector<Value> params;
    // An empty station reads the failures of every station.
    if (!station.empty()) {
        sql += " AND station = ?";
        params.push_back(station);
    }
    sql += " ORDER BY started_ms DESC, id DESC LIMIT ?";
    params.push_back(int64_t{limit});
    return ReadRecords(sql, params);
}

// Takes the record out of the yield count, then deletes its images, steps and row, all in
// transaction t.
Status SqlStore::Remove(const std::string& id) {
    Transaction t(*c_);
    if (Status s = t.Begin(); !s.ok()) return s;
    if (Status s = UncountFirstRun(id); !s.ok()) return s;
    for (const char* sql :
         {"DELETE FROM record_images WHERE record_id = ?",
          "DELETE FROM record_steps WHERE record_id = ?", "DELETE FROM records WHERE id = ?"}) {
        if (Status s = c_->Exec(sql, {id}); !s.ok()) return s;
    }
    return t.Commit();
}

// One row per station and port. Text is made valid first and the checks run on the result.
// Progress must lie in 0..100, and an updated_ms of 0 is stored as the time now.
Status SqlStore::UpsertLive(const LiveState& given) {
    // The state of the moment: made valid UTF-8, its raw bytes not kept.
    LiveState l = given;
    std::string dropped;
    for (std::string* field : {&l.station, &l.port, &l.device_id, &l.step, &l.outcome}) {
        // The name is empty and the notes are discarded: only the valid text is kept.
        MakeValid("", *field, dropped);
    }
    if (l.station.empty() || l.port.empty()) return BadInput("a live state needs station and port");
    if (l.progress < 0 || l.progress > 100) {
        return BadInput("progress " + std::to_string(l.progress) + " is outside 0..100");
    }
    return c_->Exec(
        "INSERT INTO live_state (station, port, device_id, step, progress, outcome, updated_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (station, port) DO UPDATE SET "
        "device_id = excluded.device_id, step = excluded.step, progress = excluded.progress, "
        "outcome = excluded.outcome, updated_ms = excluded.updated_ms",
        {l.station, l.port, l.device_id, l.step, int64_t{l.progress}, l.outcome,
         l.updated_ms ? l.updated_ms : WallNowMs()});
}

// All ports, or one station's, in station then port order.
Result<std::vector<LiveState>> SqlStore::ListLive(const std::string& station) {
    std::string sql =
        "SELECT station, port, device_id, step, progress, outcome, updated_ms FROM live_state";
    std::vector<Value> params;
    if (!station.empty()) {
        sql += " WHERE station = ?";
        params.push_back(station);
    }
    sql += " ORDER BY station, port";
    std::vector<Row> rows;
    if (Status s = c_->Exec(sql, params, &rows); !s.ok()) return s;
    std::vector<LiveState> out;
    for (const auto& row : rows) {
        out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                       static_cast<int>(row.Int(4)), row.Text(5), row.Int(6)});
    }
    return out;
}

}  // namespace records::internal
