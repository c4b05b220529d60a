#include "rtsp/digest.hpp"

#include "rtsp/configs.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace camrelay {

std::optional<std::string_view> FindDigestParam(std::string_view text, std::string_view name) {
    // The opening quote is part of the key, so an unquoted realm=x is not found.
    std::string key = std::string(name) + "=\"";
    size_t from = 0;
    for (;;) {
        size_t p = text.find(key, from);
        if (p == std::string_view::npos) return std::nullopt;
        size_t start = p + key.size();
        size_t close = text.find('"', start);
        if (close == std::string_view::npos) return std::nullopt;
        auto value = text.substr(start, close - start);
        // The value may not span lines; try a later occurrence then.
        if (value.find('\n') == std::string_view::npos) return value;
        // Resuming one character past this match, not past the value, still finds an occurrence
        // inside the rejected value.
        from = p + 1;
    }
}

std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce) {
    std::string ha1 = MD5Hex(Sprintf("%s:%s:%s", user, realm, password));
    std::string ha2 = MD5Hex(Sprintf("%s:%s", method, uri));
    return MD5Hex(Sprintf("%s:%s:%s", ha1, nonce, ha2));
}

Result<std::string> DigestAuth(std::string_view challenge, std::string_view method, std::string_view pullURL) {
    auto u = ParseURL(pullURL);
    if (!u) return Errorf("Url parse error:%v,%v", RedactedURL(pullURL), u.error());
    auto realm = FindDigestParam(challenge, "realm");
    if (!realm) return Error("auth error : no realm found");
    auto nonce = FindDigestParam(challenge, "nonce");
    if (!nonce) return Error("auth error : no nonce found");
    // The credentials are copied out first, because the uri that is hashed and sent is built from
    // u after DropUser.
    std::string user = u->User;
    std::string password = u->Password;
    u->DropUser();
    u->AddDefaultPort("554");
    // The same string is hashed and put in the header; the checking side hashes the header's uri,
    // so two spellings would give different responses.
    std::string uri = u->String();
    std::string response = DigestResponse(user, *realm, password, method, uri, *nonce);
    return Sprintf(R"(Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s")", user, *realm, *nonce,
                   uri, response);
}

Error CheckAuth(std::string_view authLine, std::string_view method, std::string_view sessionNonce,
                AuthInterface* auth) {
    auto realm = FindDigestParam(authLine, "realm");
    if (!realm) return Error("CheckAuth error : no realm found");
    auto nonce = FindDigestParam(authLine, "nonce");
    if (!nonce) return Error("CheckAuth error : no nonce found");
    if (*nonce != sessionNonce) return Error("CheckAuth error : sessionNonce not same as nonce");
    auto user = FindDigestParam(authLine, "username");
    if (!user) return Error("CheckAuth error : username not found");
    auto response = FindDigestParam(authLine, "response");
    if (!response) return Error("CheckAuth error : response not found");
    auto uri = FindDigestParam(authLine, "uri");
    if (!uri) return Error("CheckAuth error : uri not found");
    if (!auth) return Error("CheckAuth error : user not exists");
    auto pwd = auth->GetPwd(std::string(*user));
    if (!pwd) return Error("CheckAuth error : user not exists");
    if (DigestResponse(*user, *realm, *pwd, method, *uri, *nonce) != *response)
        return Error("CheckAuth error : response not equal");
    return Error();
}

}  // namespace camrelay
