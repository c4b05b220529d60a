/*
 * Builds RTSP responses and prints them as text, with header values that hold one text until
 * Append turns them into a list.
 */
#include "rtsp/response.hpp"

namespace camrelay {

void HeaderValue::Append(std::string s) {
    if (auto* t = std::get_if<std::string>(&v_)) {
        // t points into v_, so both texts go into a new list before v_ is assigned; assigning
        // first would destroy the string t refers to.
        std::vector<std::string> list{std::move(*t), std::move(s)};
        v_ = std::move(list);
    } else {
        std::get<std::vector<std::string>>(v_).push_back(std::move(s));
    }
}

std::string HeaderValue::String() const {
    if (auto* t = Text()) return *t;
    std::string out = "[";
    const auto& list = *List();
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ' ';
        out += list[i];
    }
    out += ']';
    return out;
}

Response NewResponse(int statusCode, std::string status, std::string cseq, std::string sessionID,
                     std::string body) {
    // CSeq and Session are set even when empty, and then print with nothing after the colon.
    Response r;
    r.Version = "RTSP/1.0";
    r.StatusCode = statusCode;
    r.Status = std::move(status);
    r.Header["CSeq"] = std::move(cseq);
    r.Header["Session"] = std::move(sessionID);
    r.SetBody(std::move(body));
    return r;
}

void Response::SetBody(std::string body) {
    Body = std::move(body);
    // An empty body also removes the length left by an earlier one.
    if (Body.empty())
        Header.erase("Content-Length");
    else
        Header["Content-Length"] = std::to_string(Body.size());
}

std::string Response::String() const {
    std::string s = Version + " " + std::to_string(StatusCode) + " " + Status + "\r\n";
    for (const auto& [k, v] : Header) s += k + ": " + v.String() + "\r\n";
    s += "\r\n";
    s += Body;
    return s;
}

// Returns a copy, so the result stays valid when the header map changes.
std::string Response::HeaderText(std::string_view name) const {
    auto it = Header.find(std::string(name));
    if (it == Header.end()) return "";
    const std::string* t = it->second.Text();
    return t ? *t : "";
}

}  // namespace camrelay
