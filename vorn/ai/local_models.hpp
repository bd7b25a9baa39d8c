#pragma once
// Model servers on the learner's own machine (Ollama, llama.cpp's server) through their
// OpenAI-compatible API: which models they offer, and whether a model reads images.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Ollama's OpenAI-compatible API on this machine; llama.cpp's server listens on
// http://127.0.0.1:8080/v1 by default.
inline constexpr std::string_view LOCAL_DEFAULT_BASE_URL = "http://127.0.0.1:11434/v1";

// The model ids of GET {base_url}/models ("data"[]."id"), in the server's order. Raises
// vorn::Error: kind "ConnectionError" with "No model server answers at {base_url}." when none
// does; kind "APIStatusError" with "{status} {start of the body}" for an error status.
std::vector<std::string> list_models(std::string_view base_url, std::string_view api_key = {}, double timeout_s = 10);

// Whether `model` reads images, as Ollama reports it ("vision" among the "capabilities" of
// POST {server}/api/show, the server being the base URL without its "/v1"). Absent when the
// server does not say (another kind of server, an older Ollama, no answer).
std::optional<bool> model_reads_images(std::string_view base_url, std::string_view model, double timeout_s = 10);

}  // namespace vorn
