/*
 * Runs a page message's handler and turns whatever it throws into a log line and an error status
 * in the page. The dispatcher reads the action, calls the handler and has the caught exception
 * worded by its type; a separate helper judges page values as true or false.
 */
#include "app/logic/page_calls.hpp"

#include <filesystem>
#include <iostream>
#include <new>

#include "vorn/base/error.hpp"

namespace tavrin {

// Rethrows to sort the failure by type, so it needs a non-null pointer. Specific types must stay
// above std::exception, which would otherwise catch them first.
std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const vorn::Error& e) {
        return e.display();
    } catch (const vorn::Json::out_of_range& e) {
        return std::string("KeyError: ") + e.what();
    } catch (const vorn::Json::type_error& e) {
        return std::string("TypeError: ") + e.what();
    } catch (const vorn::Json::parse_error& e) {
        return std::string("JSONDecodeError: ") + e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        return std::string("OSError: ") + e.what();
    } catch (const std::bad_alloc& e) {
        return std::string("MemoryError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    } catch (...) {
        return "RuntimeError: unknown failure";
    }
}

void dispatch(const char* window, PageCalls& page, const vorn::Json& msg,
              const std::function<void(const std::string& action, const vorn::Json& msg)>& handle) {
    std::string action;
    // A message without a text action still reaches the handler, with "".
    if (msg.is_object() && msg.contains("action") && msg["action"].is_string()) action = msg["action"].get<std::string>();
    try {
        handle(action, msg);
    } catch (...) {
        std::string text = failure_text(std::current_exception());
        std::cerr << "[" << window << "] " << action << ": " << text << "\n";
        page.call("status", {text, true});
    }
}

// Text is judged by length alone, so "0" and "false" are true. An empty list is false, unlike in
// JavaScript.
bool truthy(const vorn::Json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0.0;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

}  // namespace tavrin
