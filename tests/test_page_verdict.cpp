// The page verdicts as the documents describe them: every verdict's record
// list, event key, printed text and failure words appear in the manuals.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "page_verdict.h"
#include "process.h"

namespace {

std::string readDoc(const char *name) {
    const std::string text = readFile(std::string(DOCS_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// The row of the table of run record fields that starts with `key`.
std::string recordRow(const std::string &doc, const char *key) {
    const std::string head = std::string("| `") + key + "` |";
    const std::size_t at = doc.find(head);
    if (at == std::string::npos) return "";
    return doc.substr(at, doc.find('\n', at) - at);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string escaped(const std::string &text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(PageVerdicts, EachIsDocumentedInTheRecordAndTheEventStream) {
    const std::string log = readDoc("log-format.md");
    const std::string events = readDoc("events.md");
    for (const page_verdict_info_t &v : kPageVerdictTable) {
        SCOPED_TRACE(v.key);
        const std::string row = recordRow(log, v.listKey);
        ASSERT_FALSE(row.empty()) << "no row for " << v.listKey;
        EXPECT_NE(row.find(v.verify ? "verify:" : "write:"), std::string::npos) << row;
        const std::string text = trimmed(v.text);
        if (!text.empty()) {
            EXPECT_NE(row.find("`" + text), std::string::npos) << row;
        }
        EXPECT_NE(events.find(std::string("`\"") + v.key + "\"`"), std::string::npos);
        if (v.failure != nullptr) {
            EXPECT_TRUE(std::regex_search(log, std::regex("`page [0-9]+" + escaped(v.failure))))
                << "failure words not in the record's table: " << v.failure;
        }
    }
}

// Failure words for exactly the verdicts that fail the run: held by the
// table itself (verdictTableSound in page_verdict.h).
TEST(PageVerdicts, EventsNameTheVerdictsThatLetTheRunPass) {
    const std::string events = readDoc("events.md");
    for (const page_verdict_info_t &v : kPageVerdictTable) {
        SCOPED_TRACE(v.key);
        const std::regex okLine("`ok`: true for[^.]*`" + std::string(v.key) + "`");
        EXPECT_EQ(std::regex_search(events, okLine), v.ok);
    }
}

}  // namespace
