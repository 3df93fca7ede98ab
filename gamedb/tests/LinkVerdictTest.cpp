// The link watch's verdict on a waiting call, from what it saw: one table of named cases,
// among them those a test relay cannot make (what the call sent never acknowledged, and the
// server silent), which only a firewall's drop makes on a real link.
#include "gamedb/LinkVerdict.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using gamedb::ECallKind;
using gamedb::ELinkVerdict;
using gamedb::FLinkLook;
using gamedb::FLinkSeen;

// One look, in three letters: the server ('S' silent, 'G' the attachment gone, 'W' at work,
// 'I' idle), the committed transaction ('-' not asked or not known, 'L' listed, 'X' gone),
// what the call sent ('-' not known, 'A' acknowledged, 'U' not acknowledged).
FLinkLook Look(const std::string& text)
{
  // Each letter sets one field, so "IL-" gives an idle server, a listed transaction and a sent
  // state that is not known. The text needs at least three characters: at() throws
  // std::out_of_range on a shorter one, and characters after the third are not read.
  FLinkLook look;
  switch (text.at(0)) {
    case 'S': look.server = FLinkLook::EServer::Silent; break;
    case 'G': look.server = FLinkLook::EServer::AttachmentGone; break;
    case 'W': look.server = FLinkLook::EServer::AtWork; break;
    case 'I': look.server = FLinkLook::EServer::Idle; break;
    // ADD_FAILURE marks the test failed but does not leave the function. The field keeps its
    // initial value and the case goes on, so a mistyped letter may also show up as a wrong
    // verdict.
    default: ADD_FAILURE() << "no such server: " << text;
  }
  switch (text.at(1)) {
    case '-': look.transaction = FLinkLook::ETransaction::Unknown; break;
    case 'L': look.transaction = FLinkLook::ETransaction::Listed; break;
    case 'X': look.transaction = FLinkLook::ETransaction::Gone; break;
    default: ADD_FAILURE() << "no such transaction: " << text;
  }
  switch (text.at(2)) {
    case '-': look.sent = FLinkLook::ESent::Unknown; break;
    case 'A': look.sent = FLinkLook::ESent::Acknowledged; break;
    case 'U': look.sent = FLinkLook::ESent::Unacknowledged; break;
    default: ADD_FAILURE() << "no such sent: " << text;
  }
  return look;
}

// Gives a verdict as text, so that a failed comparison prints "LookAgain" rather than a number. A
// new verdict needs its own case here: two verdicts without one would both become "?" and compare
// equal.
const char* Name(ELinkVerdict verdict)
{
  switch (verdict) {
    case ELinkVerdict::LookAgain: return "LookAgain";
    case ELinkVerdict::ServerSilent: return "ServerSilent";
    case ELinkVerdict::AttachmentGone: return "AttachmentGone";
    case ELinkVerdict::IdleAtTwoLooks: return "IdleAtTwoLooks";
    case ELinkVerdict::NeverReceived: return "NeverReceived";
    case ELinkVerdict::AnswerLost: return "AnswerLost";
  }
  return "?";
}

TEST(LinkVerdict, WhatTheWatchMakesOfWhatItSaw)
{
  constexpr ECallKind Request = ECallKind::Request;
  constexpr ECallKind Commit = ECallKind::Commit;
  // The rows below fill this by position, so a change in the order of the fields has to be made in
  // every row as well.
  struct Case
  {
    const char* name;
    ECallKind kind;
    bool commitBoundPassed;
    // Written in the letters that Look reads.
    const char* previous;  // "" for none
    const char* current;
    // False when the calling thread ran between the two looks, so that idleness at both says
    // nothing about one unbroken wait.
    bool waitedThroughout;
    ELinkVerdict verdict;
  };
  // Many rows differ from another in a single input, which shows what that input decides. A commit
  // seen as "ILA" twice gives LookAgain within its bound and IdleAtTwoLooks past it, and LookAgain
  // again once waitedThroughout is false. "ILU" twice gives NeverReceived on either side of the
  // bound: missing acknowledgement counts before idleness.
  const Case cases[] = {
    // Whatever the call runs.
    {"the server does not answer the watch either", Request, false, "", "S--", false, ELinkVerdict::ServerSilent},
    {"a commit's server does not answer the watch either", Commit, false, "ILA", "S--", true,
     ELinkVerdict::ServerSilent},
    {"the server no longer knows the attachment", Commit, false, "", "G--", false, ELinkVerdict::AttachmentGone},
    {"a request at work is left alone", Request, false, "W-A", "W-A", true, ELinkVerdict::LookAgain},
    {"a commit whose trigger runs is left alone", Commit, false, "WLA", "WLA", true, ELinkVerdict::LookAgain},
    {"a commit at work past its bound is left alone as any request at work", Commit, true, "WLA", "WLA", true,
     ELinkVerdict::LookAgain},
    // A request.
    {"one idle look proves nothing", Request, false, "", "I-A", false, ELinkVerdict::LookAgain},
    {"a request idle at two looks, waited on all along", Request, false, "I-A", "I-A", true,
     ELinkVerdict::IdleAtTwoLooks},
    {"a request idle at two looks whose thread ran in between", Request, false, "I-A", "I-A", false,
     ELinkVerdict::LookAgain},
    {"a request idle after a look at work", Request, false, "W-A", "I-A", true, ELinkVerdict::LookAgain},
    {"a request idle with its socket not known", Request, false, "I--", "I--", true, ELinkVerdict::IdleAtTwoLooks},
    {"a request never acknowledged at two looks", Request, false, "I-U", "I-U", true, ELinkVerdict::NeverReceived},
    // A commit within its bound.
    {"a commit received and listed may be at work", Commit, false, "ILA", "ILA", true, ELinkVerdict::LookAgain},
    {"a commit listed, its socket not known, may be at work", Commit, false, "IL-", "IL-", true,
     ELinkVerdict::LookAgain},
    {"a commit the server could not say of may be at work", Commit, false, "I-A", "I-A", true, ELinkVerdict::LookAgain},
    {"a commit never acknowledged at two looks", Commit, false, "ILU", "ILU", true, ELinkVerdict::NeverReceived},
    {"a commit acknowledged since the look before", Commit, false, "ILU", "ILA", true, ELinkVerdict::LookAgain},
    {"a commit unacknowledged at one look only", Commit, false, "ILA", "ILU", true, ELinkVerdict::LookAgain},
    {"a commit never acknowledged whose thread ran in between", Commit, false, "ILU", "ILU", false,
     ELinkVerdict::LookAgain},
    {"a commit whose transaction ended at two looks lost its answer", Commit, false, "IXA", "IXA", true,
     ELinkVerdict::AnswerLost},
    {"a commit whose transaction ended just now may be answered yet", Commit, false, "ILA", "IXA", true,
     ELinkVerdict::LookAgain},
    {"a commit gone at two looks whose thread ran in between", Commit, false, "IXA", "IXA", false,
     ELinkVerdict::LookAgain},
    {"a commit gone after a look at its trigger at work", Commit, false, "WLA", "IXA", true, ELinkVerdict::LookAgain},
    // A commit past its bound: judged as a request.
    {"a commit past its bound, idle at two looks", Commit, true, "ILA", "ILA", true, ELinkVerdict::IdleAtTwoLooks},
    {"a commit past its bound whose thread ran in between", Commit, true, "ILA", "ILA", false, ELinkVerdict::LookAgain},
    {"a commit past its bound, never acknowledged", Commit, true, "ILU", "ILU", true, ELinkVerdict::NeverReceived},
  };
  // The checks in the loop are EXPECTs, so one wrong verdict does not keep the later rows from
  // being judged.
  for (const Case& c : cases) {
    FLinkSeen seen;
    seen.kind = c.kind;
    seen.commitBoundPassed = c.commitBoundPassed;
    // With no earlier look, `previous` stays as FLinkSeen makes it. Look must not be given the
    // empty text, since its first at() would throw.
    if (*c.previous != '\0') seen.previous = Look(c.previous);
    seen.current = Look(c.current);
    seen.waitedThroughout = c.waitedThroughout;
    // EXPECT_STREQ compares the characters, not the pointers. The case's name is added because all
    // rows fail at this same line.
    EXPECT_STREQ(Name(gamedb::JudgeLink(seen)), Name(c.verdict)) << c.name;
  }
}

// In the table above, the three verdicts that count as a dead link come only from two looks that
// agree, with the thread waiting throughout. ServerSilent and AttachmentGone can come from a
// single look, and they do not count as one.
TEST(LinkVerdict, OnlyTheDeadLinkVerdictsEndTheAttachment)
{
  EXPECT_FALSE(gamedb::IsDeadLink(ELinkVerdict::LookAgain));
  EXPECT_FALSE(gamedb::IsDeadLink(ELinkVerdict::ServerSilent));
  EXPECT_FALSE(gamedb::IsDeadLink(ELinkVerdict::AttachmentGone));
  EXPECT_TRUE(gamedb::IsDeadLink(ELinkVerdict::IdleAtTwoLooks));
  EXPECT_TRUE(gamedb::IsDeadLink(ELinkVerdict::NeverReceived));
  EXPECT_TRUE(gamedb::IsDeadLink(ELinkVerdict::AnswerLost));
}
}  // namespace
