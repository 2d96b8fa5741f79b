/*
 * Pins what the invitation screen shows for a given flow phase. P::of takes the side (true for the
 * owner, false for the invitee), the phase and the expiry hours, and its result is compared with a
 * table entry; no runtime or relay takes part. Rows are compared as whole lists, so a changed
 * wording or order fails here. Shared constants keep the invitation block and the publish button
 * identical in the cases that reuse them.
 */
#include <gtest/gtest.h>

#include "ZozoridOziza/InvitationFlow.hpp"

namespace ZozoridOziza {
namespace {

using M = InvitationFlowModel;
using P = InvitationFlowPresentation;
using RowKind = P::Row::Kind;

// The link ends in the same 40-character token as the second field, and block below spells that
// link out again, so these must change together.
CorvaneRaveded::InvitationCreated presentedInvitation() {
  return {"inv-1", std::string(40, 't'), "corvane://invite/" + std::string(40, 't'), 1'700'086'400};
}

const std::vector<P::Row> block{{RowKind::invitationTitle, "Invitation ready"},
                                {RowKind::invitationLink, "corvane://invite/" + std::string(40, 't')},
                                {RowKind::copyLinkButton, "Copy link"}};
const P::Row publish{RowKind::publishButton, "Publish pending members"};

// Takes rows by value, so appending for one case leaves the shared block unchanged for the next.
std::vector<P::Row> plus(std::vector<P::Row> rows, const std::vector<P::Row>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

TEST(InvitationFlowPresentationTest, OwnerPhases) {
  struct Case {
    const char* name;
    M::Phase phase;
    std::vector<P::Row> rows;
    bool primary;
  };
  // In Publishable the second number drives the sentence: 1 gives "invitation is", while 0 and 2
  // give "invitations are"; the first, 3, appears in no row. A failed publication shows the
  // invitation block only when the phase still carries an invitation; with nullopt the rows start
  // at the failure text.
  const std::vector<Case> cases{
      {"ready", M::Ready{}, {{RowKind::expiryStepper, "Expires in 24 hours"}}, true},
      {"working", M::Working{}, {{RowKind::progress, ""}}, false},
      {"created", M::Created{presentedInvitation()}, plus(block, {publish}), false},
      {"one admission", M::Publishable{3, 1}, {{RowKind::text, "1 signed invitation is ready for approval."}, publish},
       false},
      {"no admission", M::Publishable{3, 0}, {{RowKind::text, "0 signed invitations are ready for approval."}, publish},
       false},
      {"two admissions", M::Publishable{3, 2},
       {{RowKind::text, "2 signed invitations are ready for approval."}, publish}, false},
      {"failed with invitation", M::PublicationFailed{presentedInvitation(), M::publishFailedText},
       plus(block, {{RowKind::failureText, "No exact pending roster could be published yet."},
                    {RowKind::checkButton, "Check pending approvals"},
                    publish}),
       false},
      {"failed without invitation", M::PublicationFailed{std::nullopt, M::checkFailedText},
       {{RowKind::failureText, "Pending approvals could not be checked. Try again."},
        {RowKind::checkButton, "Check pending approvals"},
        publish},
       false},
      {"active", M::Active{"Pending members"}, {{RowKind::text, "Active in Pending members."}}, false},
  };
  for (const Case& c : cases) {
    const P p = P::of(true, c.phase, 24);
    EXPECT_EQ(p.header, "Invite someone") << c.name;
    EXPECT_EQ(p.rows, c.rows) << c.name;
    EXPECT_EQ(p.showsPrimary, c.primary) << c.name;
    EXPECT_EQ(p.primaryTitle, c.primary ? "Create invitation" : "") << c.name;
    EXPECT_EQ(p.primaryEnabled, c.primary) << c.name;
  }
  // The hours come from the third argument, which the table holds at 24.
  EXPECT_EQ(P::of(true, M::Ready{}, 168).rows.front().text, "Expires in 168 hours");
  EXPECT_EQ(P::of(true, M::Ready{}, 1).rows.front().text, "Expires in 1 hours");
}

TEST(InvitationFlowPresentationTest, InviteePhases) {
  const CorvaneRaveded::InvitationPreview preview{"inv-1", std::string(32, 'a'), "Atlas", "Mara", 1};
  struct Case {
    const char* name;
    M::Phase phase;
    std::vector<P::Row> rows;
    bool primary;
  };
  // The primary button is offered again after a failure, so the invitee can retry, and is absent
  // while working, pending or active.
  const std::vector<Case> cases{
      {"ready", M::Ready{}, {}, true},
      {"working", M::Working{}, {{RowKind::progress, ""}}, false},
      {"preview", M::Preview{preview},
       {{RowKind::headline, "Atlas"},
        {RowKind::text, "Invited by Mara"},
        {RowKind::text, "You will join as a member after an owner approves the signed roster."}},
       true},
      {"pending", M::Pending{"Atlas"}, {{RowKind::text, "Waiting for approval in Atlas."}}, false},
      {"active", M::Active{"Atlas"}, {{RowKind::text, "Active in Atlas."}}, false},
      {"failed", M::Failed{M::previewFailedText},
       {{RowKind::failureText, "This invitation is unavailable or has expired."}}, true},
  };
  for (const Case& c : cases) {
    const P p = P::of(false, c.phase, 24);
    EXPECT_EQ(p.header, "Dizevu invitation") << c.name;
    EXPECT_EQ(p.rows, c.rows) << c.name;
    EXPECT_EQ(p.showsPrimary, c.primary) << c.name;
    EXPECT_EQ(p.primaryTitle, c.primary ? "Accept invitation" : "") << c.name;
  }
}

}  // namespace
}  // namespace ZozoridOziza
