#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneRaveded/ContractV1.hpp"
#include "ZozoridOziza/DynamicTypeSize.hpp"
#include "ZozoridOziza/Executing.hpp"
#include "ZozoridOziza/Observation.hpp"

namespace ZozoridOziza {

// The running device runtime of a profile, defined with the runtime. The set-up model only passes a
// handle to it from the coordinator to its creator and keeps no copy.
class ActiveRavededRuntime;
using ActiveRuntimeHandle = std::shared_ptr<ActiveRavededRuntime>;

// First-device set-up (create or sign in to an account for a new device) or restoring the authority
// of an enrolled device (sign in again).
enum class RavededSetupMode { firstDevice, restoreAuthority };

// Create a new account or sign in to an existing one.
enum class PasswordEnrolmentMode { registerAccount, signIn };
// "register" and "signIn".
const char* caseName(PasswordEnrolmentMode mode);

// The relay refused to create an account because one of that e-mail address exists already (made,
// perhaps, by an earlier attempt that was cut short after the relay had made it): the relay's
// refusal as it came, known to be the account creation's. The form then offers to sign in.
class AccountAlreadyRegistered final : public CorvaneRaveded::RavededError {
 public:
  explicit AccountAlreadyRegistered(const CorvaneRaveded::RavededError& refusal) : RavededError(refusal) {}
};

// What the set-up form needs of the profile's runtime coordinator: three blocking calls, each run on
// the coordinator's own executor, never on the main thread. The runtime's coordinator implements it.
// Relay refusals and failures are thrown as CorvaneRaveded::RavededError; runtime failures as the
// runtime's own error, which `isRuntimeAlreadyActive` recognises when another process already runs
// this profile's device runtime.
class RavededSetupCoordinating {
 public:
  virtual ~RavededSetupCoordinating() = default;

  // Checks the base address as the relay origin, creates the account or signs in to it, starts the
  // pairing of this device and keeps the pending enrolment for `completePasswordEnrolment`.
  virtual void beginEnrolment(const std::string& publicAPIBaseURI, const std::string& email,
                              const std::string& password, const std::string& legalConsentVersion,
                              const std::string& deviceName, PasswordEnrolmentMode mode) = 0;
  // Takes the runtime lease, completes the pending enrolment and returns the running runtime.
  virtual ActiveRuntimeHandle completePasswordEnrolment() = 0;
  // Takes the runtime lease, signs in again and re-creates this device's session for the stored
  // identity, and returns the running runtime.
  virtual ActiveRuntimeHandle restoreAuthority(const std::string& email, const std::string& password) = 0;

  virtual bool isRuntimeAlreadyActive(const std::exception& error) const = 0;
};

// The account set-up form's model: the e-mail and password as typed, the choice between creating an
// account and signing in, and the phase of the current attempt. `submit` drives the coordinator on
// its executor; a running runtime goes to the creator through `activated`, a failure becomes a
// Spanish message. Texts are never trimmed or normalised: the coordinator gets what was typed. Lives
// on the main thread; make it with `make`, which the attempt keeps alive until it ends.
class RavededSetupModel : public std::enable_shared_from_this<RavededSetupModel> {
 public:
  struct Phase {
    enum class Case { enteringDetails, working, failed };
    Case kind = Case::enteringDetails;
    std::string message;  // failed

    static Phase enteringDetails() { return {Case::enteringDetails, {}}; }
    static Phase working() { return {Case::working, {}}; }
    static Phase failed(std::string message) { return {Case::failed, std::move(message)}; }
    bool operator==(const Phase&) const = default;
  };

  // Where the attempt runs: `main` is the main thread's executor (phase changes and `activated` run
  // there), `coordinatorExecutor` the coordinator's. `hostName` gives this computer's display name
  // for a first-device enrolment ("This computer" when it gives nothing).
  struct Executors {
    std::shared_ptr<Executing> main;
    std::shared_ptr<Executing> coordinator;
  };

  static std::shared_ptr<RavededSetupModel> make(RavededSetupMode mode,
                                                 std::shared_ptr<RavededSetupCoordinating> coordinator,
                                                 std::string publicAPIBaseURI,
                                                 std::function<void(ActiveRuntimeHandle)> activated,
                                                 Executors executors,
                                                 std::function<std::optional<std::string>()> hostName = nullptr);

  [[nodiscard]] Observation observe(std::function<void()> onChange) { return observers_.add(std::move(onChange)); }

  const std::string& publicAPIBaseURI() const { return publicAPIBaseURI_; }
  const std::string& email() const { return email_; }
  void setEmail(std::string email);
  const std::string& password() const { return password_; }
  void setPassword(std::string password);
  PasswordEnrolmentMode enrolmentMode() const { return enrolmentMode_; }
  void setEnrolmentMode(PasswordEnrolmentMode mode);
  const Phase& phase() const { return phase_; }
  RavededSetupMode mode() const { return mode_; }

  // Starts an attempt unless one is running, and returns at once. The field values are read when
  // the attempt starts on the coordinator's executor, not at the click.
  void submit();
  // Shows what stopped the device before the form came (a resume at launch that failed) as the
  // message of a failed attempt; nothing while an attempt runs.
  void showFailure(std::exception_ptr failure);
  // Shows `text` as the form's message (what held the sign-out up, say); nothing while an attempt runs.
  void showNotice(std::string text);
  // Takes the notice `text` away once what it says no longer holds; nothing when the form shows
  // anything else.
  void withdrawNotice(const std::string& text);

  // The message for a relay failure, by the rules of the form (rate limit, wrong credentials,
  // service unavailable, refused registration, anything else).
  static std::string message(const CorvaneRaveded::RavededError& error, PasswordEnrolmentMode mode);

 private:
  RavededSetupModel(RavededSetupMode mode, std::shared_ptr<RavededSetupCoordinating> coordinator,
                    std::string publicAPIBaseURI, std::function<void(ActiveRuntimeHandle)> activated,
                    Executors executors, std::function<std::optional<std::string>()> hostName);

  struct Attempt;
  void runAttempt();
  void finish(ActiveRuntimeHandle runtime);
  void finish(std::exception_ptr failure);
  void setPhase(Phase phase);

  ObserverList observers_;
  std::string publicAPIBaseURI_;
  std::string email_;
  std::string password_;
  PasswordEnrolmentMode enrolmentMode_ = PasswordEnrolmentMode::registerAccount;
  Phase phase_;
  RavededSetupMode mode_;
  std::shared_ptr<RavededSetupCoordinating> coordinator_;
  std::function<void(ActiveRuntimeHandle)> activated_;
  Executors executors_;
  std::function<std::optional<std::string>()> hostName_;
};

// What the set-up form shows for a model state: every text, which regions are there and whether
// the button can be pressed. The form draws exactly this.
struct RavededSetupPresentation {
  std::string title;
  std::string subtitle;
  bool showsPicker;
  std::string registerSegment;  // "Crear cuenta"
  std::string signInSegment;    // "Entrar"
  std::string emailLabel;
  std::string emailPlaceholder;
  std::string passwordLabel;
  std::string passwordPlaceholder;
  bool showsHint;
  std::string hint;
  std::optional<std::string> message;
  std::string buttonTitle;
  bool canSubmit;
  double scale;

  static RavededSetupPresentation of(RavededSetupMode mode, PasswordEnrolmentMode enrolmentMode,
                                     const RavededSetupModel::Phase& phase, const std::string& email,
                                     const std::string& password, DynamicTypeSize typeSize);
  static RavededSetupPresentation of(const RavededSetupModel& model, DynamicTypeSize typeSize);
};

// The form's fixed sizes in points; font sizes are multiplied by the scale.
namespace RavededSetupLayout {
constexpr double titleSize = 26;
constexpr double subtitleSize = 14;
constexpr double labelSize = 13;
constexpr double fieldTextSize = 16;
constexpr double fieldHeight = 42;
constexpr double hintSize = 12;
constexpr double messageSize = 13;
// The fields' inner padding above and below the text line.
constexpr double fieldVerticalInset = 6;
// A field is at least 42 high and never lower than its text line and insets, so large text sizes
// are not clipped: `lineHeight` is the drawn height of one line of the field's font.
double fieldHeightFor(double lineHeight);
}  // namespace RavededSetupLayout

}  // namespace ZozoridOziza
