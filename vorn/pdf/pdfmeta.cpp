// PDF provenance and page location on MuPDF.
//
// MuPDF threading: one fz_context per thread, cloned from a base context made with locks; a
// document is used by one thread at a time (each cached document has its own mutex). Building
// the page texts of a whole book runs on several threads, each with a lock-free context and a
// document of its own, since the shared contexts serialise every allocation. MuPDF
// reports errors with fz_try/fz_catch (setjmp/longjmp), so the functions below that call MuPDF
// inside fz_try keep only plain C values there and build C++ objects outside.

#include "vorn/pdf/pdfmeta.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/pdf/pdfmeta_internal.hpp"

namespace fs = std::filesystem;

namespace vorn::pdfmeta {
namespace {

// ---------------------------------------------------------------- contexts

struct BaseContext {
    // One mutex for each lock number that MuPDF may pass to the callbacks below.
    std::mutex locks[FZ_LOCK_MAX];
    // Its user pointer refers back to this object, so the object must stay at its address for as
    // long as a context uses it.
    fz_locks_context lock_ctx{};
    fz_context* ctx = nullptr;
};

void lock_cb(void* user, int lock) { static_cast<BaseContext*>(user)->locks[lock].lock(); }
void unlock_cb(void* user, int lock) { static_cast<BaseContext*>(user)->locks[lock].unlock(); }
// Discards MuPDF's own messages. The text of a caught error is still available from
// fz_caught_message, which the functions below copy into their exceptions.
void quiet_cb(void*, const char*) {}

BaseContext& base_context() {
    // Lives for the whole process: contexts cloned from it may outlive any static destructor order.
    static BaseContext* base = [] {
        auto* b = new BaseContext;
        b->lock_ctx.user = b;
        b->lock_ctx.lock = lock_cb;
        b->lock_ctx.unlock = unlock_cb;
        // The locks are needed for fz_clone_context, which gives each thread a context sharing
        // this one's store and allocator.
        b->ctx = fz_new_context(nullptr, &b->lock_ctx, FZ_STORE_DEFAULT);
        if (b->ctx) {
            fz_set_warning_callback(b->ctx, quiet_cb, nullptr);
            fz_set_error_callback(b->ctx, quiet_cb, nullptr);
            fz_register_document_handlers(b->ctx);
        }
        return b;
    }();
    // The static is initialised once, so after a failed start every later call throws here again
    // instead of retrying.
    if (!base->ctx) throw Error("PdfError", "cannot start the PDF library");
    return *base;
}

// The caller owns the clone and must drop it. A clone has its own error stack, which is why two
// threads must not share one.
fz_context* new_context() {
    fz_context* c = fz_clone_context(base_context().ctx);
    if (!c) throw Error("PdfError", "cannot start the PDF library");
    return c;
}

struct ThreadContext {
    fz_context* ctx = nullptr;
    ~ThreadContext() {
        if (ctx) fz_drop_context(ctx);
    }
};

fz_context* thread_context() {
    // Made on a thread's first use and dropped when that thread ends. The pointer must not be
    // handed to another thread.
    thread_local ThreadContext holder;
    if (!holder.ctx) holder.ctx = new_context();
    return holder.ctx;
}

// Call this only after fz_try and fz_catch have finished: a C++ exception leaving them would skip
// the restoring of MuPDF's error stack.
[[noreturn]] void fail(const char* message, const std::string& what) {
    throw Error("PdfError", what + ": " + message);
}

// ---------------------------------------------------------------- guarded MuPDF calls

fz_document* open_document(fz_context* ctx, const std::string& path) {
    // The caller owns the document returned and must drop it. A failed open or a locked document
    // ends in an exception.
    fz_document* doc = nullptr;
    char message[256] = "";
    // Without fz_var, a variable changed inside fz_try may have lost its value once an error has
    // jumped to fz_catch. The same holds for each fz_var below.
    fz_var(doc);
    fz_try(ctx) { doc = fz_open_document(ctx, path.c_str()); }
    fz_catch(ctx) {
        // Copied here because the context's message may be overwritten by later calls.
        std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
        doc = nullptr;
    }
    if (!doc) fail(message, "cannot open " + path);
    // A document locked with a password opens, but its pages read as empty: say so instead. One that
    // is encrypted only to restrict printing or copying opens with the empty password.
    int locked = 0;
    fz_var(locked);
    // The empty password is tried only when the document asks for one, and a result of 0 means
    // that it was refused.
    fz_try(ctx) { locked = fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""); }
    // If the check itself fails, the document counts as not locked.
    fz_catch(ctx) { locked = 0; }
    if (locked) {
        // Dropped before throwing, as the caller never receives the pointer.
        fz_drop_document(ctx, doc);
        throw Error("PdfError", path + " is password-protected: it cannot be read without its password");
    }
    return doc;
}

void drop_document_with_fresh_context(fz_document* doc) {
    if (!doc) return;
    // The last owner of a document may let go of it on any thread, even one whose own context is
    // already gone, so a short-lived clone is used. It is cloned directly, because new_context
    // throws on failure and this runs inside a destructor.
    fz_context* c = fz_clone_context(base_context().ctx);
    if (!c) return;
    fz_drop_document(c, doc);
    fz_drop_context(c);
}

int count_pages(fz_context* ctx, fz_document* doc) {
    // -1 stands for failure, since 0 is a possible page count.
    int n = -1;
    fz_var(n);
    fz_try(ctx) { n = fz_count_pages(ctx, doc); }
    fz_catch(ctx) { n = -1; }
    if (n < 0) throw Error("PdfError", "cannot count the pages of the document");
    return n;
}

fz_page* load_page(fz_context* ctx, fz_document* doc, int index) {
    // The range is checked first so that a wrong page number gives an IndexError, apart from the
    // PdfError for a page that cannot be loaded. `index` is 0-based, the message 1-based. The
    // caller drops the page.
    int n = count_pages(ctx, doc);
    if (index < 0 || index >= n)
        throw Error("IndexError", "page " + std::to_string(index + 1) + " is not in the document");
    fz_page* page = nullptr;
    char message[256] = "";
    fz_var(page);
    fz_try(ctx) { page = fz_load_page(ctx, doc, index); }
    fz_catch(ctx) {
        std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
        page = nullptr;
    }
    if (!page) fail(message, "cannot load page " + std::to_string(index + 1));
    return page;
}

// Shared by plain_text and read_lines, so both see the same lines. Text outside the media box is
// left out. Changing the flags changes newly built page texts, while cache files already written
// keep the old ones.
constexpr int kTextFlags = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

// The caller owns the result, which TextGuard drops.
fz_stext_page* structured_text(fz_context* ctx, fz_page* page) {
    fz_stext_page* text = nullptr;
    char message[256] = "";
    fz_stext_options options{};
    options.flags = kTextFlags;
    fz_var(text);
    fz_try(ctx) { text = fz_new_stext_page_from_page(ctx, page, &options); }
    fz_catch(ctx) {
        std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
        text = nullptr;
    }
    if (!text) fail(message, "cannot extract the text of a page");
    return text;
}

// Made straight after the page is loaded, so that any later exception still drops it. Where a
// TextGuard follows, it is destroyed first, releasing the text before its page.
struct PageGuard {
    fz_context* ctx;
    fz_page* page;
    ~PageGuard() { fz_drop_page(ctx, page); }
};
struct TextGuard {
    fz_context* ctx;
    fz_stext_page* text;
    ~TextGuard() { fz_drop_stext_page(ctx, text); }
};

// A code point that can be written as UTF-8 (MuPDF passes through what a font's map says).
int valid_rune(int c) {
    // Surrogates (0xD800 to 0xDFFF), negative values and those above 0x10FFFF have no UTF-8 form,
    // so the replacement character stands in for them.
    if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    return c;
}

void append_rune(std::string& out, int c) {
    // A code point takes at most four bytes in UTF-8, so the buffer has room to spare.
    char buf[8];
    int n = fz_runetochar(buf, valid_rune(c));
    out.append(buf, static_cast<size_t>(n));
}

// Plain text: each line's characters and a line feed, a blank line after each block; with where
// each line starts in it and the line's top.
PageText plain_text(fz_context* ctx, fz_document* doc, int index) {
    fz_page* page = load_page(ctx, doc, index);
    PageGuard pg{ctx, page};
    fz_stext_page* text = structured_text(ctx, page);
    TextGuard tg{ctx, text};
    std::string out;
    std::vector<PageText::Line> lines;
    for (fz_stext_block* block = text->first_block; block; block = block->next) {
        // Other block types hold no lines: the union member `t` is valid for text blocks only.
        if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            // Recorded before the line's characters are appended, so it is the offset of the first
            // one. A block with the lines "ab" and "c" gives "ab\nc\n\n" and the starts 0 and 3.
            // The starts therefore ascend, as the binary search in locate requires. An offset
            // beyond 32 bits is held at the largest value.
            lines.push_back({static_cast<std::uint32_t>(std::min<size_t>(out.size(), UINT32_MAX)), line->bbox.y0});
            for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) append_rune(out, ch->c);
            out += '\n';
        }
        out += '\n';
    }
    return PageText::from_plain(std::move(out), std::move(lines));
}

// Turns a chapter and page pair into one 0-based page number for the whole document, or -1 when
// MuPDF fails, so that one bad entry does not stop the outline.
int page_number_of(fz_context* ctx, fz_document* doc, fz_location loc) {
    int n = -1;
    fz_var(n);
    fz_try(ctx) { n = fz_page_number_from_location(ctx, doc, loc); }
    fz_catch(ctx) { n = -1; }
    return n;
}

// Goes along the siblings in a loop and down to children by recursion, so each row is followed by
// its descendants. chapter_titles depends on that order.
void flatten_outline(fz_context* ctx, fz_document* doc, fz_outline* node, int level, std::vector<OutlineRow>& rows) {
    for (; node; node = node->next) {
        OutlineRow row;
        row.level = level;
        row.title = node->title ? node->title : "";
        // An entry without a link, or with a link out of the document, points to no page.
        bool internal_link = node->uri && !fz_is_external_link(ctx, node->uri);
        int number = !internal_link || node->page.page < 0 ? -1 : page_number_of(ctx, doc, node->page);
        // Page numbers are 1-based in the rows, which leaves 0 free to mean no page.
        row.page = number < 0 ? 0 : number + 1;
        rows.push_back(std::move(row));
        // Entries below level 256 are left out, which bounds the recursion.
        if (level < 256) flatten_outline(ctx, doc, node->down, level + 1, rows);
    }
}

std::vector<OutlineRow> read_outline(fz_context* ctx, fz_document* doc) {
    fz_outline* root = nullptr;
    char message[256] = "";
    // Kept apart from the pointer, because a document without an outline gives a null root with no
    // error, and that must yield an empty list.
    bool failed = false;
    fz_var(root);
    fz_var(failed);
    fz_try(ctx) { root = fz_load_outline(ctx, doc); }
    fz_catch(ctx) {
        std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx));
        failed = true;
    }
    if (failed) fail(message, "cannot read the outline");
    std::vector<OutlineRow> rows;
    try {
        // Copying titles into strings may throw, so the outline is dropped on that path as well as
        // on the normal one.
        flatten_outline(ctx, doc, root, 1, rows);
    } catch (...) {
        fz_drop_outline(ctx, root);
        throw;
    }
    fz_drop_outline(ctx, root);
    return rows;
}

// ---------------------------------------------------------------- page labels

// The value of the number tree whose key is the greatest one not above `needle`. C values only:
// MuPDF may throw from any call here.
void number_tree_find(fz_context* ctx, pdf_obj* node, int needle, int depth, int* budget, int* best_key,
                      pdf_obj** best) {
    // The depth limit and the budget end the walk even if the tree refers back to itself. The
    // budget is passed by pointer, so all branches draw on the same count of nodes.
    if (!node || depth > 32 || --*budget < 0) return;
    pdf_obj* nums = pdf_dict_get(ctx, node, PDF_NAME(Nums));
    int n = pdf_array_len(ctx, nums);
    // The array alternates keys and values; an odd element at the end is ignored.
    for (int i = 0; i + 1 < n; i += 2) {
        pdf_obj* key = pdf_array_get(ctx, nums, i);
        if (!pdf_is_int(ctx, key)) continue;
        int k = pdf_to_int(ctx, key);
        // With keys 0, 4 and 10 and a needle of 7, key 4 is kept. The best key is shared by the
        // whole walk, so the order in which the kids are visited does not matter.
        if (k <= needle && k >= *best_key) {
            *best_key = k;
            *best = pdf_array_get(ctx, nums, i + 1);
        }
    }
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    int nk = pdf_array_len(ctx, kids);
    for (int i = 0; i < nk; ++i) number_tree_find(ctx, pdf_array_get(ctx, kids, i), needle, depth + 1, budget, best_key, best);
}

// The label of the page at 0-based `index`; empty when the document defines none. Throws
// vorn::Error when MuPDF fails.
std::string label_of(fz_context* ctx, fz_document* doc, int index) {
    int n = count_pages(ctx, doc);
    if (index < 0 || index >= n) throw Error("IndexError", "page " + std::to_string(index + 1) + " is not in the document");
    // Null for a document that is not a PDF, which therefore has no labels.
    pdf_document* pdf = pdf_specifics(ctx, doc);
    if (!pdf) return {};
    bool found = false;
    bool failed = false;
    int best_key = -1;
    int start = 1;
    const char* style = "";
    const char* prefix = "";
    // Declared outside fz_try and filled after it, so that MuPDF's jump cannot pass over a string
    // while it is being changed.
    std::string style_copy;
    std::string prefix_copy;
    fz_var(found);
    fz_var(failed);
    fz_var(best_key);
    fz_var(start);
    fz_var(style);
    fz_var(prefix);
    fz_try(ctx) {
        pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
        pdf_obj* labels = pdf_dict_gets(ctx, root, "PageLabels");
        pdf_obj* best = nullptr;
        int budget = 100000;
        // Finds the label range that covers the page: best_key becomes the 0-based index of the
        // range's first page.
        number_tree_find(ctx, labels, index, 0, &budget, &best_key, &best);
        if (best && pdf_is_dict(ctx, best)) {
            found = true;
            style = pdf_to_name(ctx, pdf_dict_get(ctx, best, PDF_NAME(S)));
            prefix = pdf_to_text_string(ctx, pdf_dict_get(ctx, best, PDF_NAME(P)));
            pdf_obj* st = pdf_dict_gets(ctx, best, "St");
            // Without an integer start value, the range's numbering begins at 1.
            if (pdf_is_int(ctx, st)) start = pdf_to_int(ctx, st);
        }
    }
    fz_catch(ctx) { failed = true; }
    if (failed) throw Error("PdfError", "cannot read the page labels");
    if (!found) return {};
    // The pointers refer to memory held by the library, so the text is copied while the document
    // is still open and in this caller's hands.
    style_copy = style ? style : "";
    prefix_copy = prefix ? prefix : "";
    // Counts on from the start of the range. For a range beginning at index 4 with prefix "A-",
    // style "D" and start 1, index 7 gives 1 + (7 - 4) = 4 and the label "A-4". The wider type
    // keeps a large start value from overflowing.
    long long number = static_cast<long long>(start) + (index - best_key);
    return prefix_copy + internal::format_label_number(style_copy, number);
}

// ---------------------------------------------------------------- open-document cache

constexpr size_t kOpenCacheSize = 4;

}  // namespace

// Owns one open document and hands it to a single caller at a time. It is shared by pointer, so a
// document removed from the cache stays open until its last user has finished.
class OpenDocument {
public:
    OpenDocument(std::string path, fz_document* doc) : path_(std::move(path)), doc_(doc) {}
    ~OpenDocument() { drop_document_with_fresh_context(doc_); }
    OpenDocument(const OpenDocument&) = delete;
    OpenDocument& operator=(const OpenDocument&) = delete;

    // Runs fn(ctx, doc) with the document to itself.
    template <class F>
    auto use(F&& fn) const {
        // Held for the whole of fn. As the mutex is not recursive, fn must not call use on the
        // same document, and it should return copies rather than pointers into the document.
        std::lock_guard<std::mutex> lock(mutex_);
        // Uses the calling thread's context, which may differ from the one that opened the
        // document; both are clones of the same base.
        return fn(thread_context(), doc_);
    }

private:
    std::string path_;
    fz_document* doc_;
    mutable std::mutex mutex_;
};

namespace {

struct OpenCache {
    std::mutex mutex;
    std::list<std::pair<std::string, std::shared_ptr<OpenDocument>>> entries;  // most recent first
};

OpenCache& open_cache() {
    static OpenCache* cache = new OpenCache;  // kept for the process's life, like its documents
    return *cache;
}

}  // namespace

std::shared_ptr<OpenDocument> _open(const std::string& path) {
    OpenCache& cache = open_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (it->first == path) {
                // Moves the entry to the front without copying it, so the back of the list is the
                // entry unused for longest.
                cache.entries.splice(cache.entries.begin(), cache.entries, it);
                return cache.entries.front().second;
            }
        }
    }
    // Opened outside the lock: another thread may open the same path meanwhile; the first one
    // filed wins and the other copy is dropped.
    fz_context* ctx = thread_context();
    // Wrapped at once, so that the document is dropped if anything after this throws.
    auto doc = std::make_shared<OpenDocument>(path, open_document(ctx, path));
    // Declared before the lock, so it is destroyed after the lock is released: closing a document
    // does not hold up other threads waiting for the cache. The same goes for a `doc` that lost
    // the race.
    std::shared_ptr<OpenDocument> evicted;
    std::lock_guard<std::mutex> lock(cache.mutex);
    // The list may have changed while the lock was not held, so the path is looked up a second
    // time.
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->first == path) {
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            return cache.entries.front().second;
        }
    }
    cache.entries.emplace_front(path, doc);
    if (cache.entries.size() > kOpenCacheSize) {
        // Removes only the cache's reference; a thread still using the document keeps it open.
        evicted = std::move(cache.entries.back().second);
        cache.entries.pop_back();
    }
    return doc;
}

int page_count(const OpenDocument& doc) {
    return doc.use([](fz_context* ctx, fz_document* d) { return count_pages(ctx, d); });
}

namespace {

// The outline's rows cached per file version beside its page texts: resolving every entry's page
// loads every page object of the file, which takes a large book a good part of a second.
fs::path outline_cache_path(const std::string& pdf) {
    const fs::path texts = page_text_cache_path(pdf);  // .../pdftext-{key}.bin
    // The stem "pdftext-0123456789abcdef" gives "outline-0123456789abcdef.json". Sharing the key
    // means that a PDF with a new modification time gets a new outline file too.
    const std::string stem = texts.stem().string();
    return texts.parent_path() / ("outline-" + stem.substr(stem.find('-') + 1) + ".json");
}

std::optional<std::vector<OutlineRow>> read_outline_cache(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    try {
        const Json rows = read_json_file(file);
        if (!rows.is_array()) return std::nullopt;
        std::vector<OutlineRow> out;
        out.reserve(rows.size());
        for (const Json& r : rows) {
            // The type and size tests come before the elements are indexed. One row of the wrong
            // form rejects the whole file, so no partial outline is returned.
            if (!r.is_array() || r.size() != 3 || !r[0].is_number_integer() || !r[1].is_string() ||
                !r[2].is_number_integer())
                return std::nullopt;
            out.push_back({r[0].get<int>(), r[1].get<std::string>(), r[2].get<int>()});
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;  // not of the cache's form: read from the document again
    }
}

// Holds outlines already read or built, under the name of their cache file. That name depends on
// the PDF's modification time, so a changed PDF does not match an old entry.
struct OutlineMemo {
    std::mutex mutex;
    std::list<std::pair<std::string, std::shared_ptr<const std::vector<OutlineRow>>>> entries;  // most recent first
};

OutlineMemo& outline_memo() {
    static OutlineMemo* memo = new OutlineMemo;
    return *memo;
}

}  // namespace

// Looks in memory first, then in the JSON file, then in the document itself; what the last step
// finds is written to the file. The caller gets a copy, so it can change the rows without touching
// the memo.
std::vector<OutlineRow> outline(const std::string& pdf) {
    const fs::path file = outline_cache_path(pdf);
    OutlineMemo& memo = outline_memo();
    {
        // Released before any file is read, so a slow read does not block lookups in other books.
        std::lock_guard<std::mutex> lock(memo.mutex);
        for (const auto& [path, rows] : memo.entries)
            if (path == file.string()) return *rows;
    }
    std::optional<std::vector<OutlineRow>> rows = read_outline_cache(file);
    if (!rows) {
        rows = _open(pdf)->use([](fz_context* ctx, fz_document* doc) { return read_outline(ctx, doc); });
        Json list = Json::array();
        // One array per row, such as [2,"Paging",15], in the order read_outline_cache checks.
        for (const OutlineRow& r : *rows) list.push_back(Json::array({r.level, r.title, r.page}));
        try {
            write_file_atomic(file, dump_small(list));
        } catch (const Error&) {
            // Only a speed-up: the outline is read from the document next time.
        }
    }
    auto shared = std::make_shared<const std::vector<OutlineRow>>(std::move(*rows));
    std::lock_guard<std::mutex> lock(memo.mutex);
    // Another thread may have added the same outline meanwhile; removing it first keeps one entry
    // per file.
    memo.entries.remove_if([&](const auto& e) { return e.first == file.string(); });
    memo.entries.emplace_front(file.string(), shared);
    if (memo.entries.size() > 4) memo.entries.pop_back();
    return *shared;
}

std::string chapter_for_page(const std::string& pdf, int page_index_1based) {
    // chapter_titles accepts any number, so the page is checked here.
    if (page_index_1based < 1 || page_index_1based > page_count(*_open(pdf)))
        throw Error("IndexError", "page " + std::to_string(page_index_1based) + " is not in the document");
    const std::vector<OutlineRow> rows = outline(pdf);
    // One page is asked for, so the result has exactly one element and front() is valid.
    const std::vector<std::vector<std::string>> titles = chapter_titles(rows, {page_index_1based});
    std::string out;
    for (const std::string& title : titles.front()) {
        // Levels are joined from the outermost in, as in "Memory - Paging". A page with no outline
        // entry at or before it gives an empty string.
        if (!out.empty()) out += " - ";
        out += title;
    }
    return out;
}

std::vector<std::vector<std::string>> chapter_titles(const std::vector<OutlineRow>& rows,
                                                     const std::vector<int>& pages) {
    std::vector<std::vector<std::string>> out;
    out.reserve(pages.size());
    // The titles now open, by level. It holds pointers into `rows`, which must stay unchanged
    // while the function runs.
    std::map<int, const std::string*> path;
    for (int page : pages) {
        path.clear();
        for (const OutlineRow& row : rows) {
            // The rows are scanned to the end in outline order, not page order, so a row for a
            // later page is skipped without ending the scan. Rows with page 0 pass for every page
            // from 0 up.
            if (row.page <= page) {
                path[row.level] = &row.title;
                // A new entry closes everything deeper. With the rows (1, A, page 1), (2, A1, page
                // 2) and (1, B, page 5), page 3 gives A and A1, while page 6 gives B alone.
                path.erase(path.upper_bound(row.level), path.end());
            }
        }
        std::vector<std::string> titles;
        titles.reserve(path.size());
        for (const auto& [level, title] : path) titles.push_back(*title);
        out.push_back(std::move(titles));
    }
    return out;
}

namespace internal {

std::string strip_chapter_number(const std::string& chapter) {
    // Tests only the front of the title for a number: "3. Paging" and "12. Paging" both give
    // "Paging", while "Paging" is returned as it is.
    std::u32string head = uni::to_u32(uni::prefix(chapter, 2));
    while (!head.empty() && head.front() == U'.') head.erase(head.begin());
    while (!head.empty() && head.back() == U'.') head.pop_back();
    // The empty case needs its own test, because all_of is true for an empty range.
    if (head.empty() || !std::all_of(head.begin(), head.end(), [](char32_t c) { return uni::is_decimal(c); }))
        return chapter;
    size_t at = chapter.find(". ");
    // A title that begins with digits but has no ". ", such as "12 Rules", is left whole.
    return at == std::string::npos ? chapter : chapter.substr(at + 2);
}

std::vector<std::string> open_cache_paths() {
    OpenCache& cache = open_cache();
    // The paths are copied under the lock and come out most recently used first.
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::vector<std::string> paths;
    for (const auto& e : cache.entries) paths.push_back(e.first);
    return paths;
}

std::string format_label_number(const std::string& style, long long number) {
    // A range without a style has no number, so its label is the prefix alone.
    if (style.empty()) return {};
    if (style == "D") return std::to_string(number);
    // Roman numerals and letters have no form for zero or below, so plain digits are used.
    if (number < 1) return std::to_string(number);
    if (style == "R" || style == "r") {
        // Ordered from large to small with the subtractive pairs included, so taking the largest
        // value that fits is enough: 1994 becomes M, CM, XC, IV.
        static const std::pair<int, const char*> numerals[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"},
                                                               {100, "C"},  {90, "XC"},  {50, "L"},  {40, "XL"},
                                                               {10, "X"},   {9, "IX"},   {5, "V"},   {4, "IV"},
                                                               {1, "I"}};
        std::string out;
        // Limits the result to 100 times "M", however large the number in the document.
        long long rest = std::min<long long>(number, 100000);
        for (const auto& [value, text] : numerals) {
            while (rest >= value) {
                out += text;
                rest -= value;
            }
        }
        if (style == "r") std::transform(out.begin(), out.end(), out.begin(), [](char c) { return char(c - 'A' + 'a'); });
        return out;
    }
    if (style == "A" || style == "a") {
        // After "z" the letter is doubled, then tripled: 26 gives "z", 27 "aa" and 28 "bb", as (28
        // - 1) / 26 + 1 = 2 and (28 - 1) % 26 = 1. The cap bounds the length of the label.
        long long repeat = std::min<long long>((number - 1) / 26 + 1, 1000);
        char letter = static_cast<char>((style == "A" ? 'A' : 'a') + (number - 1) % 26);
        return std::string(static_cast<size_t>(repeat), letter);
    }
    return {};
}

std::string font_family(std::string name) {
    // A subset font carries a tag of six capitals and "+" before its name.
    if (name.size() > 7 && name[6] == '+' &&
        std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; }))
        name.erase(0, 7);
    // Cuts the style part off after "-" or ",", so "ABCDEF+Serif-Bold" and "Serif,Italic" both
    // give "Serif". When there is no such character, find returns npos and the whole name stays.
    name = name.substr(0, name.find('-'));
    return name.substr(0, name.find(','));
}

}  // namespace internal

namespace {

using LineRecord = internal::LineInfo;

// A run of equally styled characters; `font` is the full name, before font_family shortens it.
struct Span {
    std::string text;
    std::string font;
    int colour;
    double size;
};

// The page's bounds, empty when MuPDF cannot tell. Kept apart from the callers so that the jump
// of MuPDF's error handling never crosses their local objects.
fz_rect page_bounds(fz_context* ctx, fz_page* page) {
    fz_rect bounds = fz_empty_rect;
    fz_var(bounds);
    fz_try(ctx) { bounds = fz_bound_page(ctx, page); }
    fz_catch(ctx) { bounds = fz_empty_rect; }
    return bounds;
}

// Gives one record per visible line, in MuPDF's order, with the style of its longest span.
// Everything is copied out, so the records remain valid after the page and its text are dropped.
std::vector<LineRecord> read_lines(fz_context* ctx, fz_document* doc, int index, double* page_height) {
    fz_page* page = load_page(ctx, doc, index);
    PageGuard pg{ctx, page};
    const fz_rect bounds = page_bounds(ctx, page);
    *page_height = bounds.y1 - bounds.y0;
    fz_stext_page* text = structured_text(ctx, page);
    TextGuard tg{ctx, text};
    std::vector<LineRecord> records;
    for (fz_stext_block* block = text->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            // Spans: runs of characters with the same font, size and colour.
            std::vector<Span> spans;
            fz_font* font = nullptr;
            float size = -1;
            int colour = -1;
            for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                // The empty test starts the first span whatever the initial values are. A change
                // back to an earlier style starts a new span as well.
                if (spans.empty() || ch->font != font || ch->size != size || ch->color != colour) {
                    font = ch->font;
                    size = ch->size;
                    colour = ch->color;
                    spans.push_back(Span{{}, font ? fz_font_name(ctx, font) : "", colour, size});
                }
                append_rune(spans.back().text, ch->c);
            }
            std::vector<const Span*> kept;
            for (const Span& s : spans) {
                if (uni::is_blank(s.text)) continue;
                // Leaves out spans set in a symbol font, so that a bullet or similar mark does not
                // become part of the line's text or style.
                if (uni::lower(s.font).rfind("symbol", 0) == 0) continue;
                // Points into `spans`, which must not grow after this.
                kept.push_back(&s);
            }
            if (kept.empty()) continue;
            std::string joined;
            const Span* main = kept.front();
            size_t main_len = uni::length(main->text);
            for (const Span* s : kept) {
                if (!joined.empty()) joined += ' ';
                // Each span is trimmed and one space is put between spans, so a word whose style
                // changes halfway is split in two.
                joined += uni::trim(s->text);
                size_t len = uni::length(s->text);
                // The strict comparison gives a tie to the earlier span. In a line made of "1.2"
                // and "Memory model", the second has 12 characters against 3 and sets the family,
                // colour and size.
                if (len > main_len) {
                    main = s;
                    main_len = len;
                }
            }
            LineRecord record;
            record.top = line->bbox.y0;
            record.left = line->bbox.x0;
            record.family = internal::font_family(main->font);
            record.colour = main->colour;
            record.size = main->size;
            record.text = std::move(joined);
            records.push_back(std::move(record));
        }
    }
    return records;
}

}  // namespace

std::vector<internal::LineInfo> internal::page_lines(const std::string& pdf, int page_index_1based) {
    double page_height = 0;
    return _open(pdf)->use([&](fz_context* ctx, fz_document* doc) {
        return read_lines(ctx, doc, page_index_1based - 1, &page_height);
    });
}

// Takes the most common font family and text colour for the body, then returns the last short line
// that differs from it and lies at or above `y`. The result is empty when no line qualifies.
std::string heading_above(const std::string& pdf, int page_index_1based, std::optional<double> y) {
    double page_height = 0;
    // The records are copies, so the document is free for other threads during the rest of the
    // work.
    std::vector<LineRecord> lines = _open(pdf)->use([&](fz_context* ctx, fz_document* doc) {
        return read_lines(ctx, doc, page_index_1based - 1, &page_height);
    });
    if (lines.empty()) return {};
    // Tallies in order of first appearance, so that ties go to the first met.
    std::vector<std::pair<std::string, size_t>> families;
    std::vector<std::pair<int, size_t>> colours;
    for (const LineRecord& line : lines) {
        // Lines weigh by their length, so a few long paragraphs outweigh many short headings.
        size_t n = uni::length(line.text);
        auto f = std::find_if(families.begin(), families.end(), [&](const auto& p) { return p.first == line.family; });
        if (f == families.end()) families.emplace_back(line.family, n);
        else f->second += n;
        auto c = std::find_if(colours.begin(), colours.end(), [&](const auto& p) { return p.first == line.colour; });
        if (c == colours.end()) colours.emplace_back(line.colour, n);
        else c->second += n;
    }
    // max_element returns the first of equal maxima, and the early return above ensures that there
    // is one to dereference.
    auto body_family = std::max_element(families.begin(), families.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    auto body_colour = std::max_element(colours.begin(), colours.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    // The 2 units of slack let a heading that sits at `y` itself count. Without a position the
    // whole page is searched.
    double limit = y ? *y + 2 : page_height;
    double margin = std::min_element(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
                        // Lines may start up to 24 units right of the leftmost one: if that begins
                        // at 72, anything beyond 96 is passed over.
                        return a.left < b.left;
                    })->left + 24;
    std::string result;
    for (const LineRecord& line : lines) {
        if (line.top > limit || line.left > margin) continue;
        if (uni::length(line.text) >= 100) continue;
        std::u32string t = uni::to_u32(line.text);
        size_t i = 0;
        while (i < t.size() && uni::is_space(t[i])) ++i;
        // Lines that open with a bullet, hyphen or en dash are list items, not headings.
        if (i < t.size() && (t[i] == U'\u2022' || t[i] == U'-' || t[i] == U'\u2013')) continue;
        // A line needs to differ in only one of the two to qualify. Size is not compared, so a
        // larger line in the body's family and colour is not taken.
        if (line.family == body_family && line.colour == body_colour) continue;
        // The loop goes on, so a later match replaces this one and the last in extraction order
        // wins.
        result = line.text;
    }
    return result;
}

std::string breadcrumb(const std::string& pdf, int page_index_1based, std::optional<double> y) {
    // Throws an IndexError for a page outside the document, so heading_above runs for valid pages
    // only.
    std::string ch = internal::strip_chapter_number(chapter_for_page(pdf, page_index_1based));
    std::string hd = heading_above(pdf, page_index_1based, y);
    std::string out = ch;
    // The separator appears only when both parts exist; with one part missing the other stands
    // alone.
    if (!hd.empty()) out += out.empty() ? hd : " - " + hd;
    return out;
}

// Every failure, from a file that does not open to a page out of range, comes back as no label,
// the same as a page without one.
std::optional<std::string> page_label(const std::string& pdf, int page_index_1based) {
    try {
        std::string label = _open(pdf)->use([&](fz_context* ctx, fz_document* doc) {
            return label_of(ctx, doc, page_index_1based - 1);
        });
        if (label.empty()) return std::nullopt;
        return label;
    } catch (...) {
        return std::nullopt;
    }
}

// Opens the document for this call alone, so it neither uses nor displaces an entry of the
// open-document cache.
std::optional<std::string> page_label_uncached(const std::string& pdf, int page_index_1based) {
    try {
        fz_context* ctx = thread_context();
        fz_document* doc = open_document(ctx, pdf);
        std::string label;
        // The raw pointer has no guard here, so the document is dropped on this path and again on
        // the normal one before the outer handler turns the error into no label.
        try {
            label = label_of(ctx, doc, page_index_1based - 1);
        } catch (...) {
            fz_drop_document(ctx, doc);
            throw;
        }
        fz_drop_document(ctx, doc);
        if (label.empty()) return std::nullopt;
        return label;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> document_title(const std::string& pdf) {
    try {
        fz_context* ctx = thread_context();
        fz_document* doc = open_document(ctx, pdf);
        char buffer[1024] = {0};
        int size = -1;
        fz_var(size);
        // MuPDF returns a negative value when there is no title. A title too long for the buffer
        // is cut to fit and still ends in a null byte.
        fz_try(ctx) { size = fz_lookup_metadata(ctx, doc, FZ_META_INFO_TITLE, buffer, sizeof buffer); }
        fz_catch(ctx) { size = -1; }
        // Dropped before the string is built, so an exception from there on cannot leak the
        // document.
        fz_drop_document(ctx, doc);
        std::string title = size > 0 ? std::string(buffer) : std::string();
        // Covers both the empty title and one of blanks only. Any other title is returned with its
        // surrounding blanks.
        if (title.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
        return title;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::optional<std::string>> page_labels(const std::string& pdf) {
    // The document is held for the whole loop, so other users of the same book wait until all
    // labels are read. Unlike page_label, a failure here reaches the caller as an exception.
    return _open(pdf)->use([](fz_context* ctx, fz_document* doc) {
        const int n = count_pages(ctx, doc);
        // One element per page, so pages without a label keep their place as an empty value.
        std::vector<std::optional<std::string>> labels(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            if (std::string label = label_of(ctx, doc, i); !label.empty()) labels[i] = std::move(label);
        return labels;
    });
}

namespace {

// A device that notes whether a page paints anything but text.
struct GraphicsDevice {
    // Must stay the first member: MuPDF passes a pointer to it, and the callbacks cast that back
    // to the whole struct.
    fz_device super;
    int painted;
};

// The arguments are ignored, so a path counts whatever its colour or size, even white on white.
void note_path(fz_context*, fz_device* dev, const fz_path*, int, fz_matrix, fz_colorspace*, const float*, float,
               fz_color_params) {
    reinterpret_cast<GraphicsDevice*>(dev)->painted = 1;
}
void note_stroke(fz_context*, fz_device* dev, const fz_path*, const fz_stroke_state*, fz_matrix, fz_colorspace*,
                 const float*, float, fz_color_params) {
    reinterpret_cast<GraphicsDevice*>(dev)->painted = 1;
}
void note_shade(fz_context*, fz_device* dev, fz_shade*, fz_matrix, float, fz_color_params) {
    reinterpret_cast<GraphicsDevice*>(dev)->painted = 1;
}
void note_image(fz_context*, fz_device* dev, fz_image*, fz_matrix, float, fz_color_params) {
    reinterpret_cast<GraphicsDevice*>(dev)->painted = 1;
}
void note_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_colorspace*, const float*, float,
                     fz_color_params) {
    reinterpret_cast<GraphicsDevice*>(dev)->painted = 1;
}

// 1 when the page paints graphics, 0 when only text, -1 when MuPDF fails. C values only.
int paints_graphics(fz_context* ctx, fz_page* page) {
    GraphicsDevice* dev = nullptr;
    int result = -1;
    fz_var(dev);
    fz_var(result);
    fz_try(ctx) {
        dev = fz_new_derived_device(ctx, GraphicsDevice);
        // Only painting calls get a callback. Text and clipping operations have none, and MuPDF
        // skips a missing one, so they leave `painted` at 0.
        dev->super.fill_path = note_path;
        dev->super.stroke_path = note_stroke;
        dev->super.fill_shade = note_shade;
        dev->super.fill_image = note_image;
        dev->super.fill_image_mask = note_image_mask;
        dev->painted = 0;
        fz_run_page(ctx, page, &dev->super, fz_identity, nullptr);
        // Closing may raise an error too, so the result is read only after it has succeeded.
        fz_close_device(ctx, &dev->super);
        result = dev->painted;
    }
    // Runs on success and failure alike; dev is still null when its creation failed.
    fz_always(ctx) { fz_drop_device(ctx, reinterpret_cast<fz_device*>(dev)); }
    fz_catch(ctx) { result = -1; }
    return result;
}

// The page's pixels at `scale`, RGB without alpha; nullptr when MuPDF fails (message in `message`).
fz_pixmap* render_pixmap(fz_context* ctx, fz_page* page, float scale, char* message, size_t message_size) {
    fz_pixmap* pix = nullptr;
    fz_var(pix);
    // The final 0 asks for no alpha channel, so the page is drawn on white. The caller drops the
    // pixmap.
    fz_try(ctx) { pix = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0); }
    fz_catch(ctx) {
        std::snprintf(message, message_size, "%s", fz_caught_message(ctx));
        pix = nullptr;
    }
    return pix;
}

}  // namespace

PageLook page_look(const std::string& pdf, int page_index_1based) {
    return _open(pdf)->use([&](fz_context* ctx, fz_document* doc) {
        fz_page* page = load_page(ctx, doc, page_index_1based - 1);
        PageGuard pg{ctx, page};
        const fz_rect bounds = page_bounds(ctx, page);
        const int graphics = paints_graphics(ctx, page);
        // A failure must not pass as "text only", so -1 becomes an exception before the flag is
        // formed.
        if (graphics < 0) throw Error("PdfError", "cannot read page " + std::to_string(page_index_1based));
        return PageLook{bounds.x1 - bounds.x0, bounds.y1 - bounds.y0, graphics == 1};
    });
}

RenderedPage render_page(const std::string& pdf, int page_index_1based, int max_px) {
    if (max_px < 1) throw Error("ValueError", "a page is rendered at 1 pixel or more");
    return _open(pdf)->use([&](fz_context* ctx, fz_document* doc) {
        fz_page* page = load_page(ctx, doc, page_index_1based - 1);
        PageGuard pg{ctx, page};
        const fz_rect bounds = page_bounds(ctx, page);
        // The longer side is scaled to max_px and the other keeps its proportion: a 600 by 800
        // page at 400 gets the scale 0.5 and comes out at about 300 by 400.
        const double longer = std::max(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
        // Written as a negation so that a NaN is rejected too, before it is used as a divisor.
        if (!(longer > 0)) throw Error("PdfError", "page " + std::to_string(page_index_1based) + " has no size");
        char message[256] = "";
        fz_pixmap* pix = render_pixmap(ctx, page, static_cast<float>(max_px / longer), message, sizeof message);
        if (!pix) fail(message, "cannot render page " + std::to_string(page_index_1based));
        // Drops the pixmap even when allocating the output throws.
        struct PixmapGuard {
            fz_context* ctx;
            fz_pixmap* pix;
            ~PixmapGuard() { fz_drop_pixmap(ctx, pix); }
        } keep{ctx, pix};
        RenderedPage out;
        out.width = fz_pixmap_width(ctx, pix);
        out.height = fz_pixmap_height(ctx, pix);
        const int n = fz_pixmap_components(ctx, pix);
        const ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
        const unsigned char* samples = fz_pixmap_samples(ctx, pix);
        // The cast comes first, so the product is computed in size_t and does not overflow an int.
        out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
        char* dst = out.rgb.data();
        for (int y = 0; y < out.height; ++y) {
            // Rows are found by stride, which may exceed width times components, whereas the
            // output is packed with three bytes per pixel.
            const unsigned char* row = samples + y * stride;
            for (int x = 0; x < out.width; ++x, dst += 3) std::memcpy(dst, row + x * n, 3);
        }
        return out;
    });
}

namespace {

// A context of its own for one thread of a page-text build: without locks, so that threads do
// not contend for MuPDF's allocation lock, and with a document opened only for it.
struct PrivateDocument {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;

    explicit PrivateDocument(const std::string& path) {
        // No locks are passed, so this context must stay with one thread and cannot be cloned for
        // another. The last argument limits its resource store to 64 MiB.
        ctx = fz_new_context(nullptr, nullptr, 64 << 20);
        if (!ctx) throw Error("PdfError", "cannot start the PDF library");
        fz_set_warning_callback(ctx, quiet_cb, nullptr);
        fz_set_error_callback(ctx, quiet_cb, nullptr);
        bool failed = false;
        fz_var(failed);
        // A context made from nothing knows no file formats; clones get them from the base
        // context.
        fz_try(ctx) { fz_register_document_handlers(ctx); }
        fz_catch(ctx) { failed = true; }
        try {
            // Thrown inside the try block so that one handler drops the context for both kinds of
            // failure. The destructor does not run when a constructor throws.
            if (failed) throw Error("PdfError", "cannot start the PDF library");
            doc = open_document(ctx, path);
        } catch (...) {
            fz_drop_context(ctx);
            throw;
        }
    }
    ~PrivateDocument() {
        // The document goes first, since dropping it needs a live context.
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
    }
    PrivateDocument(const PrivateDocument&) = delete;
    PrivateDocument& operator=(const PrivateDocument&) = delete;
};

}  // namespace

namespace {

// Builds the texts of the pages at the 0-based `indices` (all pages when absent). Large jobs are
// split over the cores, each worker with a context and a document of its own; every page lands at
// its own position, so the result is the same as a one-thread build.
std::vector<PageText> build_texts(const std::string& pdf, const std::vector<int>* indices, unsigned workers) {
    // Opened on the calling thread, which also works as one of the workers. A file that cannot be
    // opened fails here, before any thread starts.
    PrivateDocument first(pdf);
    const int pages = count_pages(first.ctx, first.doc);
    // All indices are checked up front, so no page is read when one of them is wrong. They may
    // repeat and come in any order.
    if (indices)
        for (int i : *indices)
            if (i < 0 || i >= pages) throw Error("IndexError", "page " + std::to_string(i + 1) + " is not in the document");
    const int n = indices ? static_cast<int>(indices->size()) : pages;
    auto page_at = [&](int k) { return indices ? (*indices)[static_cast<size_t>(k)] : k; };
    std::vector<PageText> texts(static_cast<size_t>(n));
    // Allows one worker for every 8 pages: 30 pages with 4 asked for give 30 / 8 = 3. Below 16
    // pages, or when 0 is passed, one does all the work.
    workers = std::clamp(workers, 1u, static_cast<unsigned>(std::max(1, n / 8)));
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    constexpr int kChunk = 4;

    auto note_error = [&] {
        // Makes the other workers stop before their next chunk. Only the first exception is kept.
        stop = true;
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
    };
    auto work = [&](PrivateDocument& d) {
        while (!stop.load()) {
            // The atomic step gives each range to one worker. `next` may run past n, so the start
            // is checked afterwards; with 10 pages the last chunk is 8 to 9.
            int begin = next.fetch_add(kChunk);
            if (begin >= n) break;
            // The vector has its full size already and each worker writes to different elements,
            // so no lock is needed.
            for (int i = begin; i < std::min(n, begin + kChunk); ++i) texts[i] = plain_text(d.ctx, d.doc, page_at(i));
        }
    };

    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread counts as the first worker.
    for (unsigned w = 1; w < workers; ++w) {
        threads.emplace_back([&] {
            try {
                // Opened inside the thread's own try block: an exception that left the thread
                // function would end the process.
                PrivateDocument d(pdf);
                work(d);
            } catch (...) {
                note_error();
            }
        });
    }
    // Caught rather than passed on, since leaving now would destroy threads not yet joined, which
    // also ends the process.
    try {
        work(first);
    } catch (...) {
        note_error();
    }
    // The threads refer to local variables of this function, so all of them must finish before it
    // returns or throws.
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
    return texts;
}

}  // namespace

std::vector<PageText> internal::build_page_texts(const std::string& pdf, unsigned workers) {
    return build_texts(pdf, nullptr, workers);
}

// Takes 1-based page numbers and returns the texts in the order asked for. It reads the document
// directly and leaves the cache file alone.
std::vector<PageText> read_page_texts(const std::string& pdf, const std::vector<int>& pages, unsigned workers) {
    std::vector<int> indices;
    indices.reserve(pages.size());
    for (int p : pages) indices.push_back(p - 1);
    return build_texts(pdf, &indices, workers);
}

namespace {

Texts page_texts_shared(const std::string& pdf) {
    fs::path file = page_text_cache_path(pdf);
    // Two threads may both find nothing and build the same texts. Each then writes a complete
    // file, so readers do not see a half-written one.
    if (Texts cached = internal::read_page_text_cache(file)) return cached;
    // hardware_concurrency may return 0 when the number of cores is unknown; the clamp turns that
    // into 1 and sets the upper limit at 4.
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    return internal::write_page_text_cache(file, internal::build_page_texts(pdf, workers));
}

}  // namespace

std::vector<std::string> _page_texts(const std::string& pdf) {
    Texts texts = page_texts_shared(pdf);
    // Copies the views into strings, so the result does not depend on the mapping after `texts` is
    // released.
    return {texts->pages().begin(), texts->pages().end()};
}

std::optional<std::pair<int, std::optional<double>>> find_page(const std::string& pdf, const std::string& text,
                                                               int min_hits) {
    // locate makes the same test, but doing it here first means that a text too short to place
    // does not cause a whole book to be read.
    if (_words(text).size() < MIN_LOCATE_WORDS) return std::nullopt;
    // The temporary shared pointer lives until the end of this statement, which keeps the texts
    // alive throughout the search.
    return locate(*page_texts_shared(pdf), pdf, text, min_hits);
}

}  // namespace vorn::pdfmeta
