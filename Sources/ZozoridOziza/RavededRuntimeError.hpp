#pragma once

#include <exception>

namespace ZozoridOziza {

// The failures of the device runtime of a profile. The cases carry nothing; two errors are equal
// when their cases are.
class RavededRuntimeError : public std::exception {
 public:
  enum class Case {
    noPendingEnrolment,
    malformedAuthorityIdentifier,
    accountMismatch,
    enrolmentNotAuthorised,
    wireKeyMismatch,
    dizevuBootstrapRejected,
    runtimeAlreadyActive,
  };

  explicit RavededRuntimeError(Case errorCase) : case_(errorCase) {}

  static RavededRuntimeError noPendingEnrolment() { return RavededRuntimeError(Case::noPendingEnrolment); }
  static RavededRuntimeError malformedAuthorityIdentifier() {
    return RavededRuntimeError(Case::malformedAuthorityIdentifier);
  }
  static RavededRuntimeError accountMismatch() { return RavededRuntimeError(Case::accountMismatch); }
  static RavededRuntimeError enrolmentNotAuthorised() { return RavededRuntimeError(Case::enrolmentNotAuthorised); }
  static RavededRuntimeError wireKeyMismatch() { return RavededRuntimeError(Case::wireKeyMismatch); }
  static RavededRuntimeError dizevuBootstrapRejected() { return RavededRuntimeError(Case::dizevuBootstrapRejected); }
  static RavededRuntimeError runtimeAlreadyActive() { return RavededRuntimeError(Case::runtimeAlreadyActive); }

  Case errorCase() const noexcept { return case_; }
  const char* caseName() const noexcept {
    switch (case_) {
      case Case::noPendingEnrolment: return "noPendingEnrolment";
      case Case::malformedAuthorityIdentifier: return "malformedAuthorityIdentifier";
      case Case::accountMismatch: return "accountMismatch";
      case Case::enrolmentNotAuthorised: return "enrolmentNotAuthorised";
      case Case::wireKeyMismatch: return "wireKeyMismatch";
      case Case::dizevuBootstrapRejected: return "dizevuBootstrapRejected";
      case Case::runtimeAlreadyActive: return "runtimeAlreadyActive";
    }
    return "dizevuBootstrapRejected";
  }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const RavededRuntimeError& other) const noexcept { return case_ == other.case_; }

 private:
  Case case_;
};

}  // namespace ZozoridOziza

namespace ZozoridOziza {

// A connection with an invitation for a dizevu and provider that already have a join of this device
// waiting for its admission through another invitation (an earlier prompt, stopped while it waited)
// goes on with that join's AI, never a second one: one assistant, one AI in the dizevu. `continued`:
// that join was admitted already, or its admission can still come and the AI now waits through the
// new invitation as well; `replaced`: its admission can no longer come (its invitation expired, or
// the roster moved on without it), so its record went first and the AI joins through the new one.
enum class EarlierJoin { none, continued, replaced };

// The note as a connection's answer names it ("earlier_join"); nothing for `none`.
inline const char* rawValue(EarlierJoin earlier) noexcept {
  switch (earlier) {
    case EarlierJoin::continued: return "CONTINUED";
    case EarlierJoin::replaced: return "REPLACED";
    case EarlierJoin::none: break;
  }
  return nullptr;
}

// A local AI connection that cannot be made for a reason the person can act on. The connection tool
// answers it as a refused result naming the reason, so that the command that asked can say why
// instead of reporting a connection or a pending one.
class LocalAIConnectionRefusal : public std::exception {
 public:
  enum class Reason {
    // This device's AI of the dizevu is no longer in its roster (someone removed it), and no
    // invitation came with the call to join it again.
    removedFromDizevu,
    // The invitation is to another dizevu than the one of this device's registration of the same
    // name: the same name cannot stand for two dizevus here.
    anotherDizevuOfTheSameName,
    // The invitation was already accepted, by another AI or device, or the relay refused the
    // acceptance as one: it cannot bring this AI in.
    invitationUsed,
    // The invitation expired before this AI was admitted through it.
    invitationExpired,
    // The inviter withdrew the invitation, or the acceptance was cancelled.
    invitationWithdrawn,
    // This AI accepted the invitation and this device keeps the join, but the inviter has not
    // admitted it within the wait: the same connection run again goes on with the same AI.
    admissionPending,
    // The same, but this device's record of the join was lost while it waited and could not be
    // written back: the admission is not seen without a run, only the same connection run again
    // finishes the join.
    admissionPendingUnkept,
    // The invitation was accepted and waits for its admission, and this device keeps no join of it
    // for this provider: another AI accepted it, or this device's record of its own join was lost.
    // Once admitted, the same connection run again connects this device's AI if it was this one.
    invitationAwaitingAdmission,
    // A join of this device that waits for its admission holds the name for another dizevu: a new
    // dizevu, or a join of another dizevu, of the same name would leave two dizevus of one name here.
    nameHeldByJoin,
    // A further AI for a dizevu this device takes part in as a member, without an invitation: only an
    // owner or admin device adds its own AIs; a member's comes in through an invitation.
    invitationNeeded,
    // This AI accepted the invitation and is still not admitted, and the dizevu's roster has moved on
    // since from the roster the acceptance was signed on, without it: that admission can no longer
    // come. Only a new invitation brings the AI in.
    admissionOvertaken,
    // A further AI of this device for a dizevu where someone else's accepted invitation waits for
    // the person's approval: the relay holds one change of a dizevu's members at a time and merges
    // every waiting acceptance into it, so the roster that admitted this AI would admit them too,
    // without her approval. She approves them, or lets their invitation expire, first.
    admissionWaits,
  };

  explicit LocalAIConnectionRefusal(Reason reason, EarlierJoin earlierJoin = EarlierJoin::none)
      : reason_(reason), earlierJoin_(earlierJoin) {}

  Reason reason() const noexcept { return reason_; }
  // What became of a join this device's assistant had waiting for the dizevu through another
  // invitation, when this call met one.
  EarlierJoin earlierJoin() const noexcept { return earlierJoin_; }
  // The reason as the tool's answer names it.
  const char* rawValue() const noexcept {
    switch (reason_) {
      case Reason::removedFromDizevu: return "AI_REMOVED";
      case Reason::anotherDizevuOfTheSameName: return "ANOTHER_DIZEVU_OF_THE_SAME_NAME";
      case Reason::invitationUsed: return "INVITATION_USED";
      case Reason::invitationExpired: return "INVITATION_EXPIRED";
      case Reason::invitationWithdrawn: return "INVITATION_WITHDRAWN";
      case Reason::admissionPending: return "ADMISSION_PENDING";
      case Reason::invitationAwaitingAdmission: return "INVITATION_AWAITING_ADMISSION";
      case Reason::nameHeldByJoin: return "NAME_HELD_BY_JOIN";
      case Reason::admissionPendingUnkept: return "ADMISSION_PENDING_UNKEPT";
      case Reason::invitationNeeded: return "INVITATION_NEEDED";
      case Reason::admissionOvertaken: return "ADMISSION_OVERTAKEN";
      case Reason::admissionWaits: return "ADMISSION_WAITS";
    }
    return "AI_REMOVED";
  }
  const char* what() const noexcept override { return rawValue(); }

 private:
  Reason reason_;
  EarlierJoin earlierJoin_;
};

}  // namespace ZozoridOziza

namespace ZozoridOziza {

// A removal refused before anything was asked of the relay: an invitation to the dizevu has been
// accepted and its admission waits for an owner's or admin's approval. The relay keeps one change
// of a dizevu's members at a time, so a removal asked for now would take the admission's place and
// the invited AI would be left out with nobody told.
class RemovalBlockedByAdmission : public std::exception {
 public:
  const char* what() const noexcept override { return "an accepted invitation waits for its admission"; }
};

}  // namespace ZozoridOziza
