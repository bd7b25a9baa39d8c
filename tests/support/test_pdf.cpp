/*
 * Builds PDF files by hand as text and runs MuPDF over finished ones. The writer collects numbered
 * object bodies in a vector, where an object's index is its number, so one object can refer to
 * another before that one's body is filled in. Fonts come first, then each page's images, content
 * stream and page object, then the outline and labels, and last the catalog that points to them.
 * Only then are the bodies joined and their byte offsets recorded for the cross-reference table.
 * Rendering and encryption each use a MuPDF context of their own and turn its errors into C++
 * exceptions.
 */
#include "support/test_pdf.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace testpdf {
namespace {

// Makes a PDF string in parentheses. Parentheses and backslashes get a backslash in front, since a
// bare one could end the string early or start an escape: a(b becomes (a\(b). Other bytes pass
// unchanged, which lets 0x1E and 0x1F reach the font's encoding.
std::string literal(const std::string& s) {
    std::string out = "(";
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

// Fixed notation matters here because PDF numbers have no exponent form. Half becomes 0.500000.
std::string num(double v) {
    std::ostringstream s;
    s.precision(6);
    s << std::fixed << v;
    return s.str();
}

}  // namespace

void write_pdf(const std::filesystem::path& path, const std::vector<Page>& pages,
               const std::vector<OutlineEntry>& outline, const std::vector<LabelRange>& labels) {
    // Object numbers: 1 catalog, 2 page tree, then fonts, pages, contents, outline items.
    std::vector<std::string> objects(3);
    auto add = [&](std::string body) {
        objects.push_back(std::move(body));
        return static_cast<int>(objects.size() - 1);
    };
    // Font name to object number. The map is ordered by name, so both loops below count the fonts
    // in the same order and agree on /F1, /F2 and so on: Helvetica-Bold gets /F1 and Times-Roman
    // /F2.
    std::map<std::string, int> fonts;
    for (const Page& p : pages)
        for (const Text& t : p.texts)
            if (!fonts.count(t.font)) fonts[t.font] = 0;
    std::string font_dict = "<<";
    int fi = 0;
    for (auto& [name, id] : fonts) {
        // Differences starts at code 30, so byte 0x1E draws fl and 0x1F draws fi. Symbol keeps its
        // built-in encoding, because its glyphs are not those of WinAnsi.
        std::string encoding = name == "Symbol" ? "" : " /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [30 /fl /fi] >>";
        id = add("<< /Type /Font /Subtype /Type1 /BaseFont /" + name + encoding + " >>");
        font_dict += " /F" + std::to_string(++fi) + " " + std::to_string(id) + " 0 R";
    }
    font_dict += " >>";
    std::map<std::string, std::string> font_res;
    fi = 0;
    for (auto& [name, id] : fonts) font_res[name] = "/F" + std::to_string(++fi);

    std::vector<int> page_ids;
    for (const Page& p : pages) {
        std::string content;
        std::string xobjects;
        for (size_t i = 0; i < p.images.size(); ++i) {
            const Image& im = p.images[i];
            // The samples are stored uncompressed, three bytes to a pixel, so rgb must hold
            // px_width * px_height * 3 bytes to match the declared size.
            int id = add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(im.px_width) + " /Height " +
                         std::to_string(im.px_height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                         std::to_string(im.rgb.size()) + " >>\nstream\n" + im.rgb + "\nendstream");
            xobjects += " /Im" + std::to_string(i) + " " + std::to_string(id) + " 0 R";
            // An image fills a unit square, which the matrix scales to the box and moves to its
            // lower left corner. PDF measures y from the bottom: on a page 792 high, a box at y
            // 100 with height 200 goes to 492. The q and Q pair keeps this matrix from affecting
            // what follows.
            content += "q " + num(im.width) + " 0 0 " + num(im.height) + " " + num(im.x) + " " +
                       num(p.height - im.y - im.height) + " cm /Im" + std::to_string(i) + " Do Q\n";
        }
        // Texts come after the images in the content stream, so they are painted over them.
        for (const Text& t : p.texts) {
            // Each colour byte is scaled to the range 0 to 1, so 0xFF8000 gives 1, 0.501961 and 0.
            // The baseline is flipped as for images: y 72 on a 792 page becomes 720.
            content += "BT " + font_res[t.font] + " " + num(t.size) + " Tf " + num(((t.rgb >> 16) & 255) / 255.0) + " " +
                       num(((t.rgb >> 8) & 255) / 255.0) + " " + num((t.rgb & 255) / 255.0) + " rg 1 0 0 1 " + num(t.x) +
                       " " + num(p.height - t.y) + " Tm " + literal(t.text) + " Tj ET\n";
        }
        // Length counts the content bytes alone, without the line break before endstream.
        int content_id = add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
        // Each page lists the fonts of the whole document, used on it or not, so a font name such
        // as /F2 means the same font everywhere. Image names start again at /Im0 on each page.
        int page_id = add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(p.width) + " " + num(p.height) +
                          "] /Resources << /Font " + font_dict +
                          (xobjects.empty() ? std::string() : " /XObject <<" + xobjects + " >>") + " >> /Contents " +
                          std::to_string(content_id) + " 0 R >>");
        page_ids.push_back(page_id);
    }
    std::string kids;
    for (int id : page_ids) kids += std::to_string(id) + " 0 R ";
    objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_ids.size()) + " >>";

    std::string catalog = "<< /Type /Catalog /Pages 2 0 R";
    if (!outline.empty()) {
        // Tree from the flat rows: parent of a row is the nearest earlier row of a lower level.
        size_t n = outline.size();
        // Empty bodies reserve the numbers first, because an item refers to its next sibling and
        // its children, which come later in the list.
        int root_id = add("");
        std::vector<int> ids(n);
        for (size_t i = 0; i < n; ++i) ids[i] = add("");
        std::vector<long> parent(n, -1);
        // Holds the chain of open ancestors of the current row. Levels 1, 2, 2, 1 give the parents
        // -1, 0, 0, -1, where -1 is the outline root. A jump from level 1 to 3 still hangs the row
        // under the level 1 row.
        std::vector<long> stack;
        for (size_t i = 0; i < n; ++i) {
            while (!stack.empty() && outline[stack.back()].level >= outline[i].level) stack.pop_back();
            parent[i] = stack.empty() ? -1 : stack.back();
            stack.push_back(static_cast<long>(i));
        }
        // Rows whose parent is p, in outline order; -1 asks for the top level.
        auto children = [&](long p) {
            std::vector<size_t> c;
            for (size_t i = 0; i < n; ++i)
                if (parent[i] == p) c.push_back(i);
            return c;
        };
        for (size_t i = 0; i < n; ++i) {
            std::string d = "<< /Title " + literal(outline[i].title) + " /Parent " +
                            std::to_string(parent[i] < 0 ? root_id : ids[parent[i]]) + " 0 R";
            auto siblings = children(parent[i]);
            for (size_t k = 0; k < siblings.size(); ++k) {
                if (siblings[k] != i) continue;
                if (k > 0) d += " /Prev " + std::to_string(ids[siblings[k - 1]]) + " 0 R";
                if (k + 1 < siblings.size()) d += " /Next " + std::to_string(ids[siblings[k + 1]]) + " 0 R";
            }
            auto kids_of = children(static_cast<long>(i));
            if (!kids_of.empty())
                d += " /First " + std::to_string(ids[kids_of.front()]) + " 0 R /Last " +
                     std::to_string(ids[kids_of.back()]) + " 0 R /Count " + std::to_string(kids_of.size());
            // Outline pages count from 1 and page_ids from 0. A page past the end throws
            // std::out_of_range from at(), before the output file is opened. The three nulls leave
            // the viewer's position and zoom as they are.
            if (outline[i].page >= 1)
                d += " /Dest [" + std::to_string(page_ids.at(outline[i].page - 1)) + " 0 R /XYZ null null null]";
            objects[ids[i]] = d + " >>";
        }
        // Not empty here: the first row finds an empty stack and so is at the top level.
        auto top = children(-1);
        objects[root_id] = "<< /Type /Outlines /First " + std::to_string(ids[top.front()]) + " 0 R /Last " +
                           std::to_string(ids[top.back()]) + " 0 R /Count " + std::to_string(top.size()) + " >>";
        catalog += " /Outlines " + std::to_string(root_id) + " 0 R";
    }
    if (!labels.empty()) {
        catalog += " /PageLabels << /Nums [";
        // The ranges are written in the order given, and a number tree needs ascending keys, so
        // callers pass them sorted by first_index. Roman front matter of two pages and then arabic
        // numbers gives 0 << /S /r >> 2 << /S /D >>. A start of 1 is the PDF default and is left
        // out.
        for (const LabelRange& r : labels) {
            catalog += " " + std::to_string(r.first_index) + " <<";
            if (!r.style.empty()) catalog += " /S /" + r.style;
            if (!r.prefix.empty()) catalog += " /P " + literal(r.prefix);
            if (r.start != 1) catalog += " /St " + std::to_string(r.start);
            catalog += " >>";
        }
        catalog += " ] >>";
    }
    objects[1] = catalog + " >>";

    // The second line is a comment of bytes above 127, the usual sign to other tools that the file
    // is binary.
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets(objects.size(), 0);
    for (size_t i = 1; i < objects.size(); ++i) {
        // The offset is that of the object's first byte, so it is taken before the text is
        // appended.
        offsets[i] = out.size();
        out += std::to_string(i) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size()) + "\n0000000000 65535 f \n";
    for (size_t i = 1; i < objects.size(); ++i) {
        char line[32];
        // An entry must be exactly 20 bytes with its line end, because readers find entries by
        // multiplication; hence the ten-digit padding and the space before the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size()) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    // Binary mode keeps line ends as they are; translating them would shift the recorded offsets.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << out;
    // A file that could not be opened also ends here, as the write to it fails.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void render_png(const std::filesystem::path& pdf, int page_index, int width, const std::filesystem::path& png) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) throw std::runtime_error("no MuPDF context");
    fz_register_document_handlers(ctx);
    fz_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    bool failed = false;
    // MuPDF reports errors with longjmp, so locals that change inside fz_try and are read after it
    // must be marked with fz_var, or their values could be lost.
    fz_var(doc);
    fz_var(page);
    fz_var(pix);
    fz_var(failed);
    fz_try(ctx) {
        doc = fz_open_document(ctx, pdf.c_str());
        page = fz_load_page(ctx, doc, page_index);
        fz_rect b = fz_bound_page(ctx, page);
        // Page units to pixels: a page 612 wide drawn at width 1224 gets scale 2. The same factor
        // serves both axes, so the height follows from the page's shape.
        float scale = static_cast<float>(width) / (b.x1 - b.x0);
        pix = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        fz_save_pixmap_as_png(ctx, pix, png.c_str());
    }
    fz_always(ctx) {
        // Runs after success and failure alike. What was not reached is still null, which the drop
        // functions accept.
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, doc);
    }
    // Only noted here, so that the context is dropped before the C++ exception leaves the
    // function.
    fz_catch(ctx) { failed = true; }
    fz_drop_context(ctx);
    if (failed) throw std::runtime_error("cannot render " + pdf.string());
}

void encrypt_pdf(const std::filesystem::path& src, const std::filesystem::path& dst, const std::string& user_password,
                 const std::string& owner_password) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) throw std::runtime_error("no MuPDF context");
    pdf_document* doc = nullptr;
    bool failed = false;
    fz_var(doc);
    fz_var(failed);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, src.c_str());
        pdf_write_options opts = pdf_default_write_options;
        opts.do_encrypt = PDF_ENCRYPT_AES_256;
        // All permission bits are set, so the file restricts nothing for those who open it with
        // the user password.
        opts.permissions = ~0;
        // The option fields are fixed arrays; snprintf cuts a longer password to fit and ends it
        // with a null.
        std::snprintf(opts.upwd_utf8, sizeof opts.upwd_utf8, "%s", user_password.c_str());
        std::snprintf(opts.opwd_utf8, sizeof opts.opwd_utf8, "%s", owner_password.c_str());
        pdf_save_document(ctx, doc, dst.c_str(), &opts);
    }
    fz_always(ctx) { pdf_drop_document(ctx, doc); }
    fz_catch(ctx) { failed = true; }
    fz_drop_context(ctx);
    if (failed) throw std::runtime_error("cannot encrypt " + src.string());
}

}  // namespace testpdf
