#pragma once
// Sending the batches of a page range: two requests in flight by default, a busy service (429) or a
// failing one (5xx) tried again after the wait it names or an exponential back-off, a request
// refused as too large split between pages and sent again, and each finished batch's cards given
// their pages' sources, filed (when the run files) and journalled before the batch counts as done.
// Also the estimate a dry run shows: the same batches and material, counted instead of sent.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/ai/generate.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/chapters/batches.hpp"
#include "vorn/chapters/book.hpp"
#include "vorn/chapters/journal.hpp"

namespace vorn::chapters {

struct SendPolicy {
    int parallel = 2;              // requests in flight
    int retries = 3;               // further attempts after a 429 or 5xx answer
    double backoff_s = 1;          // the first wait when the service names none; doubled each time
    double longest_wait_s = 120;   // a longer Retry-After is not waited for: the batch fails
};

// A 429 or 5xx answer of a back end: worth another attempt.
bool is_retryable(const std::exception& e);
// A back end's refusal of a request as too large (413, or a 400/422 or service message saying the
// material or context is too long).
bool is_size_failure(const std::exception& e);

// What every batch of a run is asked with.
struct RunRequest {
    std::string mode = "textbook";
    std::string depth = "standard";
    std::string hint;
    std::string app;                  // the cards' source application (usually empty)
    std::string document;             // the cards' source document: the PDF's file name
    std::string resource_field;
    std::vector<std::string> tags;    // put first on every card (today's pinned tags)
    // The cards are filed for the learner to look at first (Card::awaiting_review): not accepted
    // until the learner accepts them.
    bool awaiting_review = false;
    GenConfig config;
};

// One finished request: the pages it carried and its answer, the drafts' page markers taken out,
// with a card per draft that carries its page's source (document, page, label, breadcrumb).
struct Delivery {
    const Batch& batch;
    const GenResult& result;
    const std::vector<Card>& cards;
};

struct RunEvents {
    // Called one delivery at a time, after the cards are filed and before the pages are journalled
    // done (what it writes out is part of finishing them).
    std::function<void(const Delivery&)> delivered;
    // Waits before another attempt, and splits of a batch refused as too large.
    std::function<void(const std::string&)> notice;
};

struct RunOutcome {
    size_t requests = 0;   // answered requests (a split batch counts each part)
    size_t pages = 0, cards = 0;
    std::int64_t units = 0;
    std::vector<std::pair<std::vector<int>, std::string>> failed;  // a batch's pages and why it failed
    bool stopped = false;  // `stop` was raised before every batch was sent
};

// Sends the batches and finishes each: with a session, its cards are filed there (written ahead in
// the journal); without one they are only delivered. After a failure no further batch is started;
// those in flight still finish. `stop` is read between batches and during waits (a signal handler
// may raise it).
RunOutcome run_batches(const Book& book, const std::vector<Batch>& batches, const RunRequest& request,
                       Journal& journal, const Session* session, const SendPolicy& policy, const RunEvents& events,
                       const std::atomic<bool>& stop);

// What a dry run shows for each batch and in all: the figures of exactly the material that would
// be sent, and an estimate of the tokens and, with the hosted back end, the allowance units.
struct BatchFigures {
    std::vector<int> pages;
    std::vector<std::string> sections;
    size_t chars = 0;                 // characters of the captured text sent
    int images = 0;
    std::int64_t input_tokens = 0;    // estimated: prompt, material and image
};

struct Estimate {
    std::vector<BatchFigures> batches;
    size_t pages = 0, chars = 0;
    int images = 0;
    std::int64_t input_tokens = 0;    // estimated
    std::int64_t output_tokens_max = 0;  // the output ceiling of every request together
    std::int64_t units = 0;           // hosted back end: one allowance unit per request; else 0
};

Estimate estimate(const std::vector<Batch>& batches, const RunRequest& request);

}  // namespace vorn::chapters
