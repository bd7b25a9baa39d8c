// Tag import from packages whose collection member decompresses to far more than any real
// collection, and the private copies every import makes, which go away again however it ends.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <zip.h>
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "support/scoped_env.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Tags = std::vector<std::string>;

namespace {

constexpr std::uint64_t MB = 1 << 20;

// A small real collection with a tags table.
std::string collection_bytes(const fs::path& dir, const Tags& tags) {
    const fs::path p = dir / "source.sqlite";
    fs::remove(p);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    std::string sql = "create table tags (tag text primary key); create table notes (id integer primary key, tags text);";
    for (const auto& t : tags) sql += "insert into tags values ('" + t + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return read_file(p);
}

// zstd in one frame; `declare_size` false leaves the content size out of the frame header, as a
// streaming writer does.
std::string zstd(const std::string& data, bool declare_size) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
    if (declare_size) ZSTD_CCtx_setPledgedSrcSize(c, data.size());
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    EXPECT_EQ(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    return out;
}

// A package whose members are deflated (libzip's default for members added from memory).
void make_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : members) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
    }
    ASSERT_EQ(zip_close(z), 0);
}

class TagImportLimits : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-tags-limits-");
        fs::create_directories(dir / "tmp");
        tmpdir = std::make_unique<test::ScopedEnv>("TMPDIR", (dir / "tmp").string());
    }
    void TearDown() override {
        tmpdir.reset();
        fs::remove_all(dir);
    }

    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.kind() + ": " + e.what();
        }
        return "no error";
    }
    // What is left in the temporary folder the imports use.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "tmp")) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir;
    std::unique_ptr<test::ScopedEnv> tmpdir;
};

TEST_F(TagImportLimits, AMemberLargerThanTheLimitStopsWithAClearError) {
    const std::string real = collection_bytes(dir, {"Cardio", "Renal"});
    // A real database followed by megabytes of nothing: it compresses to a few kilobytes.
    const std::string padded = real + std::string(8 * MB, '\0');
    struct Case {
        std::string name;
        std::string member;
        std::string bytes;
    };
    const Case cases[] = {
        {"declared.apkg", "collection.anki21b", zstd(padded, true)},
        {"streamed.apkg", "collection.anki21b", zstd(padded, false)},
        {"plain.colpkg", "collection.anki21", padded},
        {"legacy.apkg", "collection.anki2", padded},
    };
    for (const auto& c : cases) {
        const fs::path pkg = dir / c.name;
        make_zip(pkg, {{c.member, c.bytes}, {"media", "{}"}});
        ASSERT_LT(fs::file_size(pkg), 200 * 1024u) << c.name;
        std::string err = error_of([&] { tagtree::import_from_apkg(pkg, 4 * MB); });
        EXPECT_NE(err.find(c.member), std::string::npos) << err;
        EXPECT_NE(err.find(c.name), std::string::npos) << err;
        EXPECT_NE(err.find("larger than 4 MB"), std::string::npos) << err;
        // Under a bound it fits, the same package imports (SQLite reads only the database's own pages).
        EXPECT_EQ(tagtree::import_from_apkg(pkg, 16 * MB), (Tags{"Cardio", "Renal"})) << c.name;
    }
}

TEST_F(TagImportLimits, AMemberThatIsNoDatabaseStopsAtItsFirstBytes) {
    // Gigabytes of nothing in a few kilobytes: refused as soon as its first bytes are out, well under
    // any size limit.
    const std::string zeros(64 * MB, '\0');
    const fs::path pkg = dir / "bomb.apkg";
    make_zip(pkg, {{"collection.anki21b", zstd(zeros, false)}});
    std::string err = error_of([&] { tagtree::import_from_apkg(pkg); });
    EXPECT_EQ(err.rfind("DatabaseError: ", 0), 0u) << err;
    EXPECT_NE(err.find("collection.anki21b"), std::string::npos) << err;
    EXPECT_NE(err.find("not an Anki collection"), std::string::npos) << err;
}

TEST_F(TagImportLimits, EveryImportRemovesItsPrivateCopies) {
    ASSERT_EQ(fs::temp_directory_path(), dir / "tmp");

    const std::string real = collection_bytes(dir, {"Cardio"});
    const fs::path col = dir / "collection.anki2";
    write_file_atomic(col, real);
    const fs::path good = dir / "good.apkg", bomb = dir / "bomb.apkg", junk = dir / "junk.anki2",
                   damaged = dir / "damaged.apkg";
    make_zip(good, {{"collection.anki21b", zstd(real, false)}});
    make_zip(bomb, {{"collection.anki21", real + std::string(8 * MB, '\0')}});
    write_file_atomic(junk, std::string(4096, 'x'));
    std::string z = zstd(real, false);
    make_zip(damaged, {{"collection.anki21b", z.substr(0, z.size() / 2)}});

    const std::vector<std::pair<std::string, std::function<void()>>> imports = {
        {"collection", [&] { EXPECT_EQ(tagtree::import_from_collection(col), Tags{"Cardio"}); }},
        {"decks", [&] { EXPECT_TRUE(tagtree::decks_from_collection(col).empty()); }},
        {"package", [&] { EXPECT_EQ(tagtree::import_from_apkg(good), Tags{"Cardio"}); }},
        {"too large", [&] { tagtree::import_from_apkg(bomb, 4 * MB); }},
        {"damaged zstd", [&] { tagtree::import_from_apkg(damaged); }},
        {"not a database", [&] { tagtree::import_from_collection(junk); }},
        {"not a package", [&] { tagtree::import_from_apkg(junk); }},
        {"missing", [&] { tagtree::import_from_collection(dir / "missing.anki2"); }},
    };
    for (const auto& [what, run] : imports) {
        error_of(run);
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << what;
    }
}

}  // namespace
