/*
 * Runs the issue creation, the issue listing and the search for `gh` against a fake `gh` that is
 * found through PATH. A test first stores the output, error text and exit code with reply(), then
 * calls the function under test, and may afterwards read back what the fake recorded through
 * argv() and runs(). Run numbers start at 1 and go on counting through a whole test, so later
 * checks depend on the calls made before them. The expected values are mostly exact texts, so
 * rewording a message or reordering an argument shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "sources/github.hpp"

namespace fs = std::filesystem;
using orb::sources::create_github_issue;
using orb::sources::get_github_issues;

namespace {

// Puts tests/fakes/gh first on PATH, replaying from a folder of its own.
class GitHub : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = root_.path() / "bin";
        fs::create_directories(bin_);
        fs::create_symlink(fs::path(ORBELIN_SOURCE_DIR) / "tests/fakes/gh", bin_ / "gh");
        replay_ = root_.path() / "replay";
        fs::create_directories(replay_);
        // The fake's folder comes first so that it wins over a `gh` installed in the system
        // folders.
        env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
        env_.set("FAKE_GH_DIR", replay_.string());
    }
    // Replays for run `n` (0: every run).
    void reply(int n, const std::string& out, const std::string& err, int code) {
        // reply(2, ...) writes stdout.2, stderr.2 and exit.2, while reply(0, ...) writes the names
        // without a number. A further reply(0, ...) overwrites the earlier one, which lets a test
        // change the outcome between calls.
        std::string suffix = n == 0 ? "" : "." + std::to_string(n);
        orb::testing::write_file(replay_ / ("stdout" + suffix), out);
        orb::testing::write_file(replay_ / ("stderr" + suffix), err);
        orb::testing::write_file(replay_ / ("exit" + suffix), std::to_string(code));
    }
    int runs() const {
        // Before the first run there is no count to read, and an empty text stands for zero runs.
        auto c = orb::testing::read_file(replay_ / "count");
        return c.empty() ? 0 : std::stoi(c);
    }
    std::vector<std::string> argv(int n) const {
        std::string raw = orb::testing::read_file(replay_ / ("argv." + std::to_string(n)));
        std::vector<std::string> out;
        std::size_t start = 0;
        // Each argument ends with a NUL byte, so newlines and empty arguments survive: "--body",
        // NUL, NUL gives "--body" and "". Splitting on lines would break the bodies used below.
        for (std::size_t i = 0; i < raw.size(); ++i)
            if (raw[i] == '\0') {
                out.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }

    orb::testing::TempDir root_;
    orb::testing::ScopedEnv env_;
    fs::path bin_, replay_;
};

using Args = std::vector<std::string>;

}  // namespace

TEST_F(GitHub, CreationRunsGhWithAnArgumentVector) {
    reply(0, "https://github.com/o/r/issues/7\n", "", 0);
    // The body holds text that a shell would expand or split. It must reach gh as one unchanged
    // argument, which shows that no shell takes part.
    auto url = create_github_issue("o/r", "t", "line one\n$(touch /tmp/x) `id` \"q\" 'a b'", {});
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, "https://github.com/o/r/issues/7");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(argv(1), (Args{"issue", "create", "--repo", "o/r", "--title", "t", "--body",
                             "line one\n$(touch /tmp/x) `id` \"q\" 'a b'"}));

    // The title's spaces are kept, an empty body is still passed as its own argument, and each
    // label gets a --label of its own.
    auto labelled = create_github_issue("o/r", "  spaced  ", "", {"bug", "help wanted"});
    ASSERT_TRUE(labelled.ok()) << labelled.error();
    EXPECT_EQ(argv(2), (Args{"issue", "create", "--repo", "o/r", "--title", "  spaced  ", "--body", "", "--label", "bug",
                             "--label", "help wanted"}));
    EXPECT_EQ(runs(), 2);
}

TEST_F(GitHub, ArgumentTestsComeBeforeAnyRun) {
    // A missing slash, a space or a non-ASCII letter is refused. Spaces at the ends are not
    // trimmed away but make the name invalid.
    for (const std::string repo : {"owner", "own er/name", "ownér/name", " o/r", "o/r ", ""}) {
        EXPECT_EQ(create_github_issue(repo, "t", "b", {}).error(), "repo must look like owner/name") << repo;
        EXPECT_EQ(get_github_issues(repo).error(), "repo must look like owner/name") << repo;
    }
    // A title made of white space counts as missing, although a title with other text is sent
    // untrimmed.
    EXPECT_EQ(create_github_issue("o/r", " \n\t ", "b", {}).error(), "the issue needs a title");
    EXPECT_EQ(runs(), 0);

    // Odd but allowed shapes reach gh.
    reply(0, "https://x/1\n", "", 0);
    // The test is about the characters and the presence of a slash, not about a full owner/name
    // pair, so even "/" alone is passed on for gh to judge.
    for (const std::string repo : {"a/b/c", "/name", "owner/", "/", "A-b_c.d/E.f"})
        EXPECT_TRUE(create_github_issue(repo, "t", "b", {}).ok()) << repo;
    EXPECT_EQ(runs(), 5);
}

TEST_F(GitHub, CreationFailureTexts) {
    const std::string not_signed_in =
        "the GitHub CLI isn't signed in — run `gh auth login` in Terminal, then try again";
    const std::string no_repo = "couldn't find that repo on GitHub — check the repo (owner/name) in Settings";
    // Pairs gh's error text with the message shown to the user. Unrecognised text is passed on
    // trimmed, and blank text gets a fixed sentence so that the message is not empty.
    struct Case {
        std::string err, text;
    } cases[] = {
        {"To get started with GitHub CLI, please run:  gh auth login\n", not_signed_in},
        {"you are not logged into any GitHub hosts", not_signed_in},
        {"GH_TOKEN is invalid", not_signed_in},
        {"GraphQL: Could not resolve to a Repository with the name 'o/r'.", no_repo},
        {"HTTP 404: NOT FOUND", no_repo},
        {"the author field is not found", not_signed_in},  // the sign-in test runs first
        {"  something else broke \n", "something else broke"},
        {" \n\t", "gh issue create failed without saying why"},
        {"", "gh issue create failed without saying why"},
    };
    for (const auto& c : cases) {
        // No labels are passed, so each case is a single run without a retry.
        reply(0, "", c.err, 1);
        EXPECT_EQ(create_github_issue("o/r", "t", "b", {}).error(), c.text) << c.err;
    }
}

TEST_F(GitHub, LabelRefusalRetriesOnceWithoutLabels) {
    // This text contains "not found" as well, yet the label retry has to come before the repo
    // message. The capital letters show that case does not matter.
    reply(1, "", "could not add LABEL: 'nope' not found", 1);
    // The address is indented and follows other lines, so the answer depends on picking the right
    // line and trimming it.
    reply(2, "Creating issue\n\n  https://github.com/o/r/issues/9  \n", "", 0);
    auto url = create_github_issue("o/r", "t", "b", {"nope"});
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, "https://github.com/o/r/issues/9");
    ASSERT_EQ(runs(), 2);
    EXPECT_EQ(argv(2), (Args{"issue", "create", "--repo", "o/r", "--title", "t", "--body", "b"}));
}

TEST_F(GitHub, RetryOutcomeReplacesTheFirstAndHappensAtMostOnce) {
    reply(0, "", "label trouble", 1);
    EXPECT_EQ(create_github_issue("o/r", "t", "b", {"x"}).error(), "label trouble");
    // Both runs fail with a label complaint, and there is no third attempt.
    EXPECT_EQ(runs(), 2);

    // Without labels a label complaint is never retried.
    EXPECT_EQ(create_github_issue("o/r", "t", "b", {}).error(), "label trouble");
    // One more run on top of the two before: the count goes on through the test.
    EXPECT_EQ(runs(), 3);
    // A failure that does not mention a label is not retried either.
    reply(0, "", "rate limited", 1);
    EXPECT_EQ(create_github_issue("o/r", "t", "b", {"x"}).error(), "rate limited");
    EXPECT_EQ(runs(), 4);
}

TEST_F(GitHub, UrlPick) {
    struct Case {
        std::string out;
        std::string url;  // "" when none qualifies
    } cases[] = {
        {"one\ntwo\nhttps://github.com/o/r/issues/3\n", "https://github.com/o/r/issues/3"},
        {"   https://a/1\r\nhttps://a/2\n", "https://a/1"},
        {"http://a/1\n", ""},
        {"see https://a/1\n", ""},
        {"HTTPS://a/1", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        reply(0, c.out, "", 0);
        auto r = create_github_issue("o/r", "t", "b", {});
        if (c.url.empty()) {
            // gh exited with 0, so the issue may well exist; the message must not say that
            // creation failed.
            EXPECT_EQ(r.error(), "the issue may have been created, but gh returned no URL — check the repo on GitHub")
                << c.out;
        } else {
            ASSERT_TRUE(r.ok()) << c.out;
            EXPECT_EQ(*r, c.url);
        }
    }
}

TEST_F(GitHub, ListingParsesGhJson) {
    // Two of the eight entries survive. An entry needs a string title and a non-negative integer
    // number: 1e2 is dropped because the parser reads it as floating point, while
    // 18446744073709551615 is 2^64 - 1 and just fits an unsigned 64-bit value. Labels without a
    // string name are skipped, and missing or wrongly typed fields become empty.
    reply(0, R"( [
      {"number": 12, "title": "First", "labels": [{"name": "bug"}, {"color": "red"}, {"name": 5}, {"name": "ui"}],
       "updatedAt": "2024-05-01T10:00:00Z", "url": "https://github.com/o/r/issues/12"},
      {"number": -1, "title": "negative"},
      {"number": 2.5, "title": "fraction"},
      {"number": 1e2, "title": "exponent"},
      {"number": "3", "title": "string"},
      {"number": 4},
      {"number": 18446744073709551615, "title": "largest", "labels": "none"},
      7
    ] )", "", 0);
    auto r = get_github_issues("o/r");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(),
              R"([{"number":12,"title":"First","labels":["bug","ui"],"updated":"2024-05-01T10:00:00Z",)"
              R"("url":"https://github.com/o/r/issues/12"},)"
              R"({"number":18446744073709551615,"title":"largest","labels":[],"updated":"","url":""}])");
    EXPECT_EQ(argv(1), (Args{"issue", "list", "--repo", "o/r", "--state", "open", "--limit", "30", "--json",
                             "number,title,labels,updatedAt,url"}));
}

TEST_F(GitHub, ListingOutcomes) {
    reply(0, "[]", "", 0);
    EXPECT_EQ(get_github_issues("o/r")->dump(), "[]");
    // Valid JSON that is not an array counts as an empty list, whereas the empty output below is a
    // parse error.
    reply(0, R"({"number": 1})", "", 0);
    EXPECT_EQ(get_github_issues("o/r")->dump(), "[]");

    reply(0, "", "", 0);
    auto empty = get_github_issues("o/r");
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().find("parse error"), std::string::npos) << empty.error();
    reply(0, "[] []", "", 0);
    EXPECT_FALSE(get_github_issues("o/r").ok());

    // A failed listing answers gh's trimmed standard error unmapped, even when empty.
    reply(0, "", "  HTTP 404: Not Found  \n", 1);
    EXPECT_EQ(get_github_issues("o/r").error(), "HTTP 404: Not Found");
    reply(0, "", "", 2);
    auto silent = get_github_issues("o/r");
    // Success has to be read from ok(): here the listing failed and the error text is empty.
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), "");
}

TEST_F(GitHub, BigOutputOnBothPipesDoesNotStall) {
    // One MiB on each stream is more than a pipe holds by default. If the caller read one stream
    // to its end before the other, gh would block on the full pipe and both sides would wait for
    // ever.
    std::string big(1 << 20, 'e');
    reply(0, "[" + std::string(1 << 20, ' ') + "]", big, 0);
    auto r = get_github_issues("o/r");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), "[]");
}

TEST_F(GitHub, FindGhFollowsPathRules) {
    fs::path a = root_.path() / "a", b = root_.path() / "b", c = root_.path() / "c";
    fs::create_directories(a / "gh");  // a folder named gh is passed over
    orb::testing::write_file(b / "gh", "#!/bin/sh\n");  // not executable: passed over
    orb::testing::write_file(c / "gh", "#!/bin/sh\n");
    ::chmod((c / "gh").c_str(), 0755);
    env_.set("PATH", a.string() + ":" + b.string() + ":" + c.string());
    EXPECT_EQ(orb::sources::find_gh(), (c / "gh").string());

    // An empty entry is the current folder.
    auto cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is put back below, before the test
    // ends.
    fs::current_path(c);
    env_.set("PATH", a.string() + "::" + b.string());
    EXPECT_EQ(orb::sources::find_gh(), "./gh");
    fs::current_path(cwd);

    // The single folder left holds no usable gh, so the bare name comes back and the failure is
    // left to show when it is run.
    env_.set("PATH", a.string());
    EXPECT_EQ(orb::sources::find_gh(), "gh");  // nothing at the fallback paths on this machine
    env_.unset("PATH");
    EXPECT_EQ(orb::sources::find_gh(), "gh");
}

TEST_F(GitHub, GhThatCannotStartIsReported) {
    // This folder does not exist, so starting gh fails with error 2. The listing reports that
    // plainly, while creation wraps the same reason in advice on installing and signing in.
    env_.set("PATH", (root_.path() / "empty").string());
    auto list = get_github_issues("o/r");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "failed to run gh: No such file or directory (os error 2)");
    auto create = create_github_issue("o/r", "t", "b", {"x"});
    ASSERT_FALSE(create.ok());
    EXPECT_EQ(create.error(),
              "couldn't run the GitHub CLI (No such file or directory (os error 2)) — install it with `brew install "
              "gh` and sign in with `gh auth login`");
}
