#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "report_assets.hpp"
#include "vellble/report/drive_report.hpp"

namespace vellble {

namespace {

// Text for inside a style or script element: nothing in it may close the
// element early ("</" followed by the element's name), which the built-in files
// never hold; a licence text goes into a comment, which "*/" would end.
std::string commentText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "* /";
            ++i;
        } else if (text[i] == '<') {
            out += "&lt;";
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string reportDataText(const nlohmann::ordered_json& model) {
    // Invalid UTF-8 from the air is replaced rather than failing the page.
    const std::string text = model.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // Inside JSON strings and outside them alike these are the same value as
        // \u escapes, and so "</script>" in a free text cannot end the element.
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    // U+2028 and U+2029 are valid in JSON strings; escaping them keeps the
    // text valid as a script too.
    for (std::size_t at = 0; (at = out.find("\xE2\x80\xA8", at)) != std::string::npos;)
        out.replace(at, 3, "\\u2028");
    for (std::size_t at = 0; (at = out.find("\xE2\x80\xA9", at)) != std::string::npos;)
        out.replace(at, 3, "\\u2029");
    return out;
}

void writeReportHtml(std::ostream& out, const nlohmann::ordered_json& model) {
    // In the order the template holds them.
    const std::pair<std::string_view, std::string> parts[] = {
        {"/*@STYLE@*/",
         std::string(report_assets::uplotCss) + "\n" + std::string(report_assets::css)},
        {"@DATA@", reportDataText(model)},
        {"/*@SCRIPT@*/", "/* uPlot licence:\n" + commentText(report_assets::uplotLicense) + "*/\n" +
                             std::string(report_assets::uplotJs) + "\n" +
                             std::string(report_assets::js)},
    };
    std::string_view rest = report_assets::html;
    for (const auto& [marker, text] : parts) {
        const auto at = rest.find(marker);
        if (at == std::string_view::npos)
            throw std::logic_error("the report template has no " + std::string(marker));
        out << rest.substr(0, at) << text;
        rest.remove_prefix(at + marker.size());
    }
    out << rest;
}

}  // namespace vellble
