/*
 * Checks both steps from token to path against a SimulatedProcessTable, which lets a test choose
 * the platform's answers. The first test also uses its call counter, the later ones set a result
 * or path per process ID.
 */
#include "ownership/process_path.h"

#include <gtest/gtest.h>

#include <vector>

#include "ownership/simulated_process_table.h"

namespace tey {
namespace {

TEST(PidFromAuditToken, OnlyA32ByteTokenIsAsked) {
  SimulatedProcessTable processes;
  // One buffer of 33 bytes backs all three wrong lengths, so each span stays inside real memory.
  std::vector<std::uint8_t> bytes(33, 0);
  EXPECT_EQ(pidFromAuditToken(processes, std::nullopt), std::nullopt);
  for (std::size_t length : {0u, 31u, 33u}) {
    EXPECT_EQ(pidFromAuditToken(processes, std::span(bytes.data(), length)), std::nullopt)
        << length;
  }
  // Proves that tokens of the wrong size are turned away before the platform is asked.
  EXPECT_EQ(processes.tokenCalls, 0);
  // Zero and negative IDs come back unchanged, because judging them is left to the caller.
  for (std::int32_t pid : {501, 0, -1}) {
    const auto token = auditTokenBytesForPid(pid);
    EXPECT_EQ(pidFromAuditToken(processes, std::span<const std::uint8_t>(token)), pid);
  }
  EXPECT_EQ(processes.tokenCalls, 3);
}

TEST(ProcessPath, AnswersFromThePathCall) {
  SimulatedProcessTable processes;
  // Each answer is the call's return value, then the bytes it offers; a result of 0 or less makes
  // the path absent whatever the bytes say.
  processes.setAnswer(1, {0, "/ignored"});
  processes.setAnswer(2, {-1, "/ignored"});
  processes.setAnswer(3, {5, "/bin/sh-and-more"});         // exactly r bytes, no zero search
  processes.setAnswer(4, {9999, std::string(5000, 'a')});  // cut to the buffer
  processes.setAnswer(5, {4, std::string("/a\0b", 4)});    // a zero byte is kept
  EXPECT_EQ(processPath(processes, 1), std::nullopt);
  EXPECT_EQ(processPath(processes, 2), std::nullopt);
  EXPECT_EQ(processPath(processes, 3), "/bin/");
  EXPECT_EQ(processPath(processes, 4), std::string(4096, 'a'));
  EXPECT_EQ(processPath(processes, 5), std::string("/a\0b", 4));
  EXPECT_EQ(processPath(processes, 99), std::nullopt);
}

TEST(ProcessPath, RepairsInvalidUtf8PerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD in UTF-8; the number of copies in a row is the number of separate ill-formed parts
  // expected.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"/Applications/Caf\xC3\xA9.app", "/Applications/Caf\xC3\xA9.app"},
      {"/a\xFF/b", "/a" + r + "/b"},
      {"/a\xC3", "/a" + r},                        // truncated two-byte sequence
      {"/\xE2\x82/x", "/" + r + "/x"},             // one subpart for a truncated three-byte one
      {"/\xF0\x9F\x98", "/" + r},                  // truncated four-byte sequence
      {"/\xC0\xAF", "/" + r + r},                  // overlong: lead never valid
      {"/\xED\xA0\x80", "/" + r + r + r},          // surrogate: second byte out of range
      {"/\xF4\x90\x80\x80", "/" + r + r + r + r},  // above U+10FFFF
      {"/\x80\x80", "/" + r + r},                  // lone continuation bytes
      {"/\xF0\x9F\x98\x80 ok", "/\xF0\x9F\x98\x80 ok"},
  };
  SimulatedProcessTable processes;
  for (const auto& c : cases) {
    processes.setPath(7, c.bytes);
    EXPECT_EQ(processPath(processes, 7), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace tey
