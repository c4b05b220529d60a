#pragma once
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace camrelay {

// A header value: one text, or a list of texts when a response read by the
// pull client repeated the header.
class HeaderValue {
public:
    HeaderValue() = default;
    HeaderValue(std::string s) : v_(std::move(s)) {}
    HeaderValue(const char* s) : v_(std::string(s)) {}
    HeaderValue(std::vector<std::string> list) : v_(std::move(list)) {}

    bool IsList() const { return std::holds_alternative<std::vector<std::string>>(v_); }
    // The text, or nullptr for a list.
    const std::string* Text() const { return std::get_if<std::string>(&v_); }
    // The list, or nullptr for a single text.
    const std::vector<std::string>* List() const { return std::get_if<std::vector<std::string>>(&v_); }
    // Another occurrence of the same header: a text becomes a list of both.
    void Append(std::string s);
    // Textual form: the text, or "[a b c]" for a list.
    std::string String() const;

    bool operator==(const HeaderValue&) const = default;

private:
    std::variant<std::string, std::vector<std::string>> v_;
};

struct Response {
    std::string Version;
    int StatusCode = 0;
    std::string Status;
    std::map<std::string, HeaderValue> Header;
    std::string Body;

    // Sets the body and keeps Content-Length consistent with it.
    void SetBody(std::string body);
    std::string String() const;
    // The header as one text; empty when absent or repeated (a list).
    std::string HeaderText(std::string_view name) const;
};

Response NewResponse(int statusCode, std::string status, std::string cseq, std::string sessionID,
                     std::string body);

}  // namespace camrelay
