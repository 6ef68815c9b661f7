// Splitting texts into words at delimiter bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FArray.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"
#include "tests/support/TestSupport.h"

using testsupport::drainPool;

namespace {

// Checks how a tokenizer cuts a text into words, hands them out one by one and holds on to its
// delimiters. Taking a token consumes it, so drain() leaves the tokenizer empty and countTokens()
// has to be asked before it. Tokenizers from the factories are autoreleased and last until the
// pool is drained, unless a test retains them.
std::vector<std::string> drain(FStringTokenizer* tokenizer) {
    std::vector<std::string> words;
    while (tokenizer->hasMoreTokens()) words.push_back(FString::cString(tokenizer->nextToken()));
    return words;
}

class FStringTokenizerTest : public ::testing::Test {
protected:
    void TearDown() override { drainPool(); }
};

TEST_F(FStringTokenizerTest, SplitsAtEveryDelimiterByte) {
    using Words = std::vector<std::string>;
    // Delimiters in a row, at the start or at the end produce no empty words: "a;;b;" gives only
    // "a" and "b". An empty delimiter set is not the same as null: it splits nowhere.
    struct Case {
        const char* text;
        const char* delimiters; // null for blank, line feed, carriage return and tab
        Words words;
    } cases[] = {
        {" a b\tc\n", nullptr, {"a", "b", "c"}},
        {"one\r\ntwo", nullptr, {"one", "two"}},
        {"", nullptr, {}},
        {" \t\r\n ", nullptr, {}},
        {nullptr, nullptr, {}},
        {"a;;b;", ";", {"a", "b"}},
        {";mod1.so;mod2.so", ";", {"mod1.so", "mod2.so"}},
        {"a b;c", "; ", {"a", "b", "c"}},
        {"a b", ";", {"a b"}},
        {"word", "", {"word"}},
    };
    for (const Case& c : cases) {
        FStringTokenizer* byCString = FStringTokenizer::tokenizerWithCString(c.text, c.delimiters);
        // Null is passed on as null, not as an empty string, so that the default delimiters apply
        // here too.
        FStringTokenizer* byString = FStringTokenizer::tokenizerWithString(
            c.text ? FString::stringWithCString(c.text) : nullptr, c.delimiters ? FString::stringWithCString(c.delimiters) : nullptr);
        EXPECT_EQ(byCString->countTokens(), c.words.size()) << (c.text ? c.text : "null");
        EXPECT_EQ(drain(byCString), c.words) << (c.text ? c.text : "null");
        EXPECT_EQ(drain(byString), c.words) << (c.text ? c.text : "null");
    }
}

TEST_F(FStringTokenizerTest, NextTokenConsumesUntilNoneIsLeft) {
    FStringTokenizer* t = FStringTokenizer::tokenizerWithCString("a;;b;", ";");
    EXPECT_EQ(t->countTokens(), 2u);
    // Counting, listing and describing leave the tokens in place; only nextToken() moves on, after
    // which the description shows just the rest.
    EXPECT_EQ(t->allTokens()->count(), 2u);
    EXPECT_STREQ(t->description()->cString(), "(a,b)");
    EXPECT_STREQ(FString::cString(t->nextToken()), "a");
    EXPECT_TRUE(t->hasMoreTokens());
    EXPECT_STREQ(t->description()->cString(), "(b)");
    EXPECT_STREQ(FString::cString(t->nextToken()), "b");
    EXPECT_FALSE(t->hasMoreTokens());
    EXPECT_EQ(t->countTokens(), 0u);
    EXPECT_EQ(t->nextToken(), nullptr);
    EXPECT_STREQ(t->description()->cString(), "()");
}

TEST_F(FStringTokenizerTest, TokenStaysValidUntilTheDrainAfterItWasTaken) {
    // A tokenizer kept across a drain still hands out tokens that live until the next drain.
    FStringTokenizer* t = FStringTokenizer::tokenizerWithCString("first second", nullptr);
    // Without this reference the drain would free the tokenizer, as the factory left it to the
    // pool.
    t->retain();
    drainPool();
    FString* token = t->nextToken();
    t->release();
    // The tokenizer has given up its last reference by now, so the token must live on its own,
    // held by the pool alone.
    EXPECT_STREQ(token->cString(), "first");
    EXPECT_EQ(token->retainCount(), 1);
    EXPECT_EQ(token->autoreleaseCount(), 1);
}

TEST_F(FStringTokenizerTest, IdentityAndOwnership) {
    FString* delimiters = new FString(";");
    FStringTokenizer* t = new FStringTokenizer(FString::stringWithCString("x;y"), delimiters);
    // One reference is the test's and one the tokenizer's: the delimiter string is shared, not
    // copied, and the count falls back to 1 when the tokenizer goes.
    EXPECT_EQ(delimiters->retainCount(), 2);
    FStringTokenizer* same = FStringTokenizer::tokenizerWithCString("x;y", ";");
    EXPECT_STREQ(t->className()->cString(), "FStringTokenizer");
    EXPECT_TRUE(t->isEqual(t));
    EXPECT_FALSE(t->isEqual(same)); // equal words, but another tokenizer
    EXPECT_FALSE(t->isEqual(nullptr));
    t->release();
    EXPECT_EQ(delimiters->retainCount(), 1);
    delimiters->release();
}

} // namespace
