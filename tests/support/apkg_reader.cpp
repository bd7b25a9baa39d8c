/*
 * Turns a package file into an OpenedPackage held wholly in memory, and checks such a package
 * against a fixed set of rules. Control starts in open_package: it unpacks the members, puts the
 * collection into a temporary folder because SQLite needs a file, copies the rows out, deletes the
 * folder and then resolves the media map. A package that cannot be read ends in an exception,
 * while expect_anki_shape reports broken rules as GoogleTest failures. The lookup helpers work on
 * the filled structure alone.
 */
#include "support/apkg_reader.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>

#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace vorn::test {

namespace {

// Returns the bytes by member name and fills methods under the same names. ZIP_CHECKCONS makes
// libzip apply stricter consistency checks when it opens the archive.
std::map<std::string, std::string> unzip_all(const fs::path& apkg, std::map<std::string, int>& methods) {
    int err = 0;
    zip_t* za = zip_open(apkg.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) throw std::runtime_error("not a readable ZIP: " + apkg.string() + " (libzip error " + std::to_string(err) + ")");
    std::map<std::string, std::string> out;
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw std::runtime_error("zip_stat failed");
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) throw std::runtime_error(std::string("cannot open member ") + st.name);
        std::string bytes(static_cast<size_t>(st.size), '\0');
        zip_int64_t got = zip_fread(f, bytes.data(), st.size);
        // Room for one byte beyond the stated size. A sound member of 10 bytes gives got 10 and
        // tail 0; a wrong CRC makes the second read fail with a negative value, and surplus data
        // makes it positive.
        char extra;
        // Reading past the end makes libzip compare the CRC.
        zip_int64_t tail = zip_fread(f, &extra, 1);
        zip_fclose(f);
        if (got != static_cast<zip_int64_t>(st.size) || tail != 0)
            throw std::runtime_error(std::string("damaged member ") + st.name);
        // A ZIP may hold one name twice, and the map would silently keep the later one, so this is
        // tested before the assignment.
        if (out.count(st.name)) throw std::runtime_error(std::string("member twice: ") + st.name);
        methods[st.name] = st.comp_method;
        out[st.name] = std::move(bytes);
    }
    zip_close(za);
    return out;
}

// Read-only connection for the length of a scope; queries go through each.
struct Sql {
    sqlite3* db = nullptr;
    explicit Sql(const fs::path& p) {
        if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("sqlite open failed");
    }
    ~Sql() { sqlite3_close(db); }
    // Calls f once per row. Column pointers from SQLite are valid only until the next step, so f
    // has to copy what it wants to keep.
    template <typename F>
    void each(const char* sql, F f) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("bad query: ") + sqlite3_errmsg(db));
        // Lives outside the loop because its last value tells a normal end (SQLITE_DONE) from an
        // error. The statement is finalized before that test, so a failed step releases it too.
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) f(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error("query failed");
    }
};

// NULL becomes an empty string. The byte count is asked for after sqlite3_column_text, since that
// call may convert the value and change its length.
std::string text(sqlite3_stmt* st, int i) {
    const unsigned char* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "";
}

}  // namespace

// Copies the matches in the order of cards, thus by id; an unknown note gives an empty list.
std::vector<CardRow> OpenedPackage::cards_of(std::int64_t nid) const {
    std::vector<CardRow> out;
    for (const auto& c : cards)
        if (c.nid == nid) out.push_back(c);
    return out;
}

// The reference points into notes, so it lasts only as long as the package and that vector stay
// unchanged. If a guid occurs twice, the note with the lower id wins.
const NoteRow& OpenedPackage::note_by_guid(const std::string& guid) const {
    for (const auto& n : notes)
        if (n.guid == guid) return n;
    throw std::runtime_error("no note with guid " + guid);
}

// The number comes first in each pair so that the sort goes by it, as a number: 2 comes before 10.
std::vector<std::string> field_names(const Json& model) {
    std::vector<std::pair<std::int64_t, std::string>> f;
    for (const auto& fld : model.at("flds")) f.emplace_back(fld.at("ord").get<std::int64_t>(), fld.at("name").get<std::string>());
    std::sort(f.begin(), f.end());
    std::vector<std::string> out;
    for (auto& [ord, name] : f) out.push_back(name);
    return out;
}

OpenedPackage open_package(const fs::path& apkg) {
    OpenedPackage p;
    p.members = unzip_all(apkg, p.methods);
    fs::path dir = make_private_temp_dir("vorn-apkg-");
    // The inner block below closes the database before the folder that holds it is removed.
    fs::path col = dir / "collection.anki2";
    write_file_atomic(col, p.members.at("collection.anki2"));
    {
        Sql db(col);
        // Counted separately because the next query overwrites the same members for each row and
        // would hide a second one.
        db.each("SELECT count(*) FROM col", [&](sqlite3_stmt* st) { p.col_rows = sqlite3_column_int64(st, 0); });
        db.each("SELECT ver, conf, models, decks, dconf, tags FROM col", [&](sqlite3_stmt* st) {
            p.ver = sqlite3_column_int64(st, 0);
            p.conf = Json::parse(text(st, 1));
            p.models = Json::parse(text(st, 2));
            p.decks = Json::parse(text(st, 3));
            p.dconf = Json::parse(text(st, 4));
            p.tags = Json::parse(text(st, 5));
        });
        db.each("SELECT id, guid, mid, mod, usn, tags, flds, sfld, csum, flags, data FROM notes ORDER BY id",
                [&](sqlite3_stmt* st) {
                    NoteRow n;
                    n.id = sqlite3_column_int64(st, 0);
                    n.guid = text(st, 1);
                    n.mid = sqlite3_column_int64(st, 2);
                    n.mod = sqlite3_column_int64(st, 3);
                    n.usn = sqlite3_column_int64(st, 4);
                    n.tags = text(st, 5);
                    std::string flds = text(st, 6);
                    // Cuts at each separator. With x for U+001F, "axbx" gives "a", then "b", and
                    // the rest after the last separator is an empty third field.
                    size_t start = 0, sep;
                    while ((sep = flds.find('\x1f', start)) != std::string::npos) {
                        n.fields.push_back(flds.substr(start, sep - start));
                        start = sep + 1;
                    }
                    // There is no separator behind the last field, so the count is separators plus
                    // one, and an empty column still gives one empty field.
                    n.fields.push_back(flds.substr(start));
                    n.sfld = text(st, 7);
                    n.csum = sqlite3_column_int64(st, 8);
                    n.flags = sqlite3_column_int64(st, 9);
                    n.data = text(st, 10);
                    p.notes.push_back(std::move(n));
                });
        db.each("SELECT id, nid, did, ord, mod, usn, type, queue, due, ivl, factor, reps, lapses, left, odue, odid, "
                "flags, data FROM cards ORDER BY id",
                [&](sqlite3_stmt* st) {
                    CardRow c;
                    // The targets stand in the order of the SELECT list: 17 integers in columns 0
                    // to 16, then data in column 17. A new column means changing the query, this
                    // table and both numbers together.
                    std::int64_t* f[] = {&c.id, &c.nid, &c.did, &c.ord, &c.mod, &c.usn, &c.type, &c.queue, &c.due,
                                         &c.ivl, &c.factor, &c.reps, &c.lapses, &c.left, &c.odue, &c.odid, &c.flags};
                    for (int i = 0; i < 17; ++i) *f[i] = sqlite3_column_int64(st, i);
                    c.data = text(st, 17);
                    p.cards.push_back(std::move(c));
                });
    }
    fs::remove_all(dir);
    p.media_map = Json::parse(p.members.at("media"));
    // With {"0": "a.png"}, the bytes of member "0" end up under "a.png". A number without a member
    // makes at() throw.
    for (const auto& [num, name] : p.media_map.items()) p.media[name.get<std::string>()] = p.members.at(num);
    return p;
}

}  // namespace vorn::test

#include <gtest/gtest.h>

namespace vorn::test {

// An EXPECT failure lets the checks run on.
void expect_anki_shape(const OpenedPackage& p) {
    EXPECT_EQ(p.col_rows, 1);
    EXPECT_EQ(p.ver, 11);
    EXPECT_TRUE(p.conf.is_object());
    EXPECT_TRUE(p.tags.is_object());
    for (const auto& [key, m] : p.models.items()) {
        for (const char* k : {"id", "name", "type", "mod", "usn", "sortf", "tmpls", "flds", "did", "css"})
            EXPECT_TRUE(m.contains(k)) << "note type " << key << " lacks " << k;
        // The key must be the id in decimal, because OpenedPackage::model looks note types up that
        // way.
        EXPECT_EQ(std::to_string(m.at("id").get<std::int64_t>()), key);
        for (const auto& f : m.at("flds"))
            for (const char* k : {"name", "ord", "sticky", "rtl", "font", "size"})
                EXPECT_TRUE(f.contains(k)) << "field lacks " << k;
        for (const auto& t : m.at("tmpls"))
            for (const char* k : {"name", "ord", "qfmt", "afmt"}) EXPECT_TRUE(t.contains(k)) << "template lacks " << k;
    }
    for (const auto& [key, d] : p.decks.items()) {
        for (const char* k : {"id", "name", "usn", "collapsed", "dyn", "lrnToday", "revToday", "newToday",
                              "timeToday", "conf", "desc", "mod"})
            EXPECT_TRUE(d.contains(k)) << "deck " << key << " lacks " << k;
        EXPECT_EQ(std::to_string(d.at("id").get<std::int64_t>()), key);
        EXPECT_TRUE(p.dconf.contains(std::to_string(d.at("conf").get<std::int64_t>())));
    }
    for (const auto& [key, c] : p.dconf.items())
        for (const char* k : {"id", "mod", "name", "usn", "maxTaken", "autoplay", "timer", "new", "rev", "lapse"})
            EXPECT_TRUE(c.contains(k)) << "deck config " << key << " lacks " << k;
    std::map<std::int64_t, const NoteRow*> notes;
    for (const auto& n : p.notes) {
        notes[n.id] = &n;
        // ASSERT leaves the function here, since the model lookup on the next line would throw for
        // an unknown note type.
        ASSERT_TRUE(p.models.contains(std::to_string(n.mid))) << "note of unknown note type";
        EXPECT_EQ(n.fields.size(), p.model(n.mid).at("flds").size());
        EXPECT_EQ(n.usn, -1);
        EXPECT_FALSE(n.guid.empty());
        // Tags are empty or have a space at both ends: " a b " passes, "a b" does not.
        EXPECT_TRUE(n.tags.empty() || (n.tags.front() == ' ' && n.tags.back() == ' ')) << n.tags;
    }
    for (const auto& c : p.cards) {
        EXPECT_TRUE(notes.count(c.nid)) << "card of unknown note";
        EXPECT_TRUE(p.decks.contains(std::to_string(c.did))) << "card in unknown deck";
        // Type 0 and queue 0 are Anki's state for a new card.
        EXPECT_EQ(c.type, 0);
        EXPECT_EQ(c.queue, 0);
    }
    for (const auto& [num, name] : p.media_map.items()) {
        EXPECT_TRUE(p.members.count(num)) << "media entry " << num << " has no member";
        std::string n = name.get<std::string>();
        // Refuses an empty name, "..", and a name with a slash such as "a/b.png".
        EXPECT_TRUE(!n.empty() && n.find('/') == std::string::npos && n != "..") << n;
    }
    // Every member is the collection, the media map or a numbered media file.
    for (const auto& [name, bytes] : p.members) {
        if (name == "collection.anki2" || name == "media") continue;
        EXPECT_TRUE(p.media_map.contains(name)) << name;
    }
}

}  // namespace vorn::test
