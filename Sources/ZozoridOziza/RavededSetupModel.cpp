/*
 * Takes one set-up attempt from the click to its outcome and works out what the form shows
 * meanwhile. `submit` marks the phase working and posts `runAttempt` to the main executor, which
 * copies the fields and sends the copy to the coordinator's executor for the blocking calls. The
 * outcome is posted back to the main executor, where one `finish` hands the runtime over and the
 * other turns the error into a Spanish message. Fields and phase have no lock, so they belong to
 * the main thread alone. The presentation is computed from those values and changes none of them.
 */
#include "ZozoridOziza/RavededSetupModel.hpp"

#include <algorithm>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/LocalHostName.hpp"

namespace ZozoridOziza {

namespace {

// The text `finish` starts from, kept for errors that none of its handlers gives a text of its
// own.
constexpr const char* kConnectionFailure = "No hemos podido conectar. Comprueba tu conexión e inténtalo de nuevo.";
// The last resort of `message`, so it also covers relay errors that carry no API answer.
constexpr const char* kDataFailure = "No hemos podido conectar. Comprueba los datos e inténtalo de nuevo.";
constexpr const char* kAccountExists =
    "Ya existe una cuenta con este email. Entra con su contraseña para conectar este equipo.";
// Sent with each first-device attempt, whether it registers or signs in.
constexpr const char* kLegalConsentVersion = "1";

}  // namespace

const char* caseName(PasswordEnrolmentMode mode) {
  return mode == PasswordEnrolmentMode::signIn ? "signIn" : "register";
}

// The field values of one attempt, read on the main thread when the attempt starts.
struct RavededSetupModel::Attempt {
  RavededSetupMode mode;
  std::string publicAPIBaseURI;
  std::string email;
  std::string password;
  std::string deviceName;
  PasswordEnrolmentMode enrolmentMode;
};

std::shared_ptr<RavededSetupModel> RavededSetupModel::make(RavededSetupMode mode,
                                                           std::shared_ptr<RavededSetupCoordinating> coordinator,
                                                           std::string publicAPIBaseURI,
                                                           std::function<void(ActiveRuntimeHandle)> activated,
                                                           Executors executors,
                                                           std::function<std::optional<std::string>()> hostName) {
  // The constructor is private, so `std::make_shared` can't reach it. The object must still be
  // owned by a shared pointer from the start, because `submit` calls `shared_from_this`, which
  // throws without such an owner.
  return std::shared_ptr<RavededSetupModel>(new RavededSetupModel(mode, std::move(coordinator),
                                                                  std::move(publicAPIBaseURI), std::move(activated),
                                                                  std::move(executors), std::move(hostName)));
}

// An empty `hostName` is replaced by the local host name lookup here, so `runAttempt` can call
// `hostName_` without testing it.
RavededSetupModel::RavededSetupModel(RavededSetupMode mode, std::shared_ptr<RavededSetupCoordinating> coordinator,
                                     std::string publicAPIBaseURI, std::function<void(ActiveRuntimeHandle)> activated,
                                     Executors executors, std::function<std::optional<std::string>()> hostName)
    : publicAPIBaseURI_(std::move(publicAPIBaseURI)),
      mode_(mode),
      coordinator_(std::move(coordinator)),
      activated_(std::move(activated)),
      executors_(std::move(executors)),
      hostName_(hostName ? std::move(hostName) : [] { return LocalHostName::localizedName(); }) {}

// Notifies after storing, so an observer that reads the model back sees the new value. Setting an
// equal value notifies too.
void RavededSetupModel::setEmail(std::string email) {
  email_ = std::move(email);
  observers_.notify();
}

void RavededSetupModel::setPassword(std::string password) {
  password_ = std::move(password);
  observers_.notify();
}

void RavededSetupModel::setEnrolmentMode(PasswordEnrolmentMode mode) {
  enrolmentMode_ = mode;
  observers_.notify();
}

void RavededSetupModel::setPhase(Phase phase) {
  phase_ = std::move(phase);
  observers_.notify();
}

void RavededSetupModel::submit() {
  // The check and the change to working happen in one main-thread turn, so two quick clicks start
  // one attempt.
  if (phase_.kind == Phase::Case::working) return;
  // Set before posting: a second `submit` arriving ahead of `runAttempt` already finds the phase
  // working and returns.
  setPhase(Phase::working());
  executors_.main->post([self = shared_from_this()] { self->runAttempt(); });
}

void RavededSetupModel::runAttempt() {
  Attempt attempt{mode_, publicAPIBaseURI_, email_, password_, {}, enrolmentMode_};
  // Only enrolment sends a device name. When restoring, the name stays empty and is not passed on.
  if (mode_ == RavededSetupMode::firstDevice) {
    const auto host = hostName_();
    attempt.deviceName = host && !host->empty() ? *host : "This computer";
  }
  // The closure owns a copy of the fields, so typing during the attempt can't change what is sent
  // or race with the coordinator's executor. `self` keeps the model alive until the outcome has
  // been delivered.
  executors_.coordinator->post([self = shared_from_this(), attempt = std::move(attempt)] {
    ActiveRuntimeHandle runtime;
    std::exception_ptr failure;
    try {
      if (attempt.mode == RavededSetupMode::restoreAuthority) {
        runtime = self->coordinator_->restoreAuthority(attempt.email, attempt.password);
      } else {
        // Must come before `completePasswordEnrolment`, which finishes the pending enrolment this
        // call leaves behind. If it throws, the second call is skipped.
        self->coordinator_->beginEnrolment(attempt.publicAPIBaseURI, attempt.email, attempt.password,
                                           kLegalConsentVersion, attempt.deviceName, attempt.enrolmentMode);
        runtime = self->coordinator_->completePasswordEnrolment();
      }
    } catch (...) {
      // Everything thrown is caught and carried to the main executor. An error escaping here would
      // never reach `finish`, and the phase would stay working, blocking further attempts.
      failure = std::current_exception();
    }
    self->executors_.main->post([self, runtime = std::move(runtime), failure] {
      if (failure) {
        self->finish(failure);
      } else {
        self->finish(runtime);
      }
    });
  });
}

// Because the phase stays working, `submit` does nothing on this model after a success. Without an
// `activated_` callback the handle is simply released.
void RavededSetupModel::finish(ActiveRuntimeHandle runtime) {
  // The phase stays working: the form shows the attempt as running until its creator drops it.
  if (activated_) activated_(std::move(runtime));
}

void RavededSetupModel::showFailure(std::exception_ptr failure) {
  // A null pointer has to be stopped here, since `finish` rethrows it and `std::rethrow_exception`
  // requires a real exception.
  if (phase_.kind == Phase::Case::working || !failure) return;
  finish(std::move(failure));
}

void RavededSetupModel::showNotice(std::string text) {
  if (phase_.kind == Phase::Case::working) return;
  setPhase(Phase::failed(std::move(text)));
}

void RavededSetupModel::withdrawNotice(const std::string& text) {
  // Compares kind and text together, so a later failure with another message stays on screen, as
  // does a running attempt.
  if (phase_ == Phase::failed(text)) setPhase(Phase::enteringDetails());
}

// Rethrows the error to sort it by type. `AccountAlreadyRegistered` derives from `RavededError`,
// so its handler must stand first or the offer to sign in would never be made.
void RavededSetupModel::finish(std::exception_ptr failure) {
  std::string text = kConnectionFailure;
  try {
    std::rethrow_exception(failure);
  } catch (const AccountAlreadyRegistered& error) {
    // The account is there: the form turns to signing in, with the address as typed.
    if (enrolmentMode_ == PasswordEnrolmentMode::registerAccount) {
      // Assigned directly, not through `setEnrolmentMode`: the `setPhase` at the end notifies
      // once, when mode and message have both changed.
      enrolmentMode_ = PasswordEnrolmentMode::signIn;
      text = kAccountExists;
    } else {
      text = message(error, enrolmentMode_);
    }
  } catch (const CorvaneRaveded::RavededError& error) {
    text = message(error, enrolmentMode_);
  } catch (const AccountRecords::RecordsNotClaimed& error) {
    // Nothing of the connection: this device's own files stand in the way, and the person is told
    // which and why.
    text = error.sentence();
  } catch (const std::exception& error) {
    if (coordinator_->isRuntimeAlreadyActive(error)) text = "Corvane ya está abierto en este equipo.";
  } catch (...) {
  }
  // Leaving the working phase is what lets `submit` start another attempt.
  setPhase(Phase::failed(std::move(text)));
}

// The first matching rule wins, so order matters: a 403 whose code is `rateLimited` asks the
// person to wait and doesn't blame the password.
std::string RavededSetupModel::message(const CorvaneRaveded::RavededError& error, PasswordEnrolmentMode mode) {
  using Code = CorvaneRaveded::APIErrorEnvelope::Code;
  if (error.kind() != CorvaneRaveded::RavededError::Case::api) return kDataFailure;
  const auto status = error.status();
  const auto& envelope = error.envelope();
  // False when the answer has no envelope, so a bare 503 falls through to the general message.
  const auto codeIs = [&envelope](Code wanted) { return envelope && envelope->code == wanted; };
  if (status == 429 || codeIs(Code::rateLimited)) return "Demasiados intentos. Espera un momento y vuelve a probar.";
  if (status == 401 || status == 403) return "El email o la contraseña no son correctos.";
  if (codeIs(Code::temporaryUnavailable)) {
    return "El servicio no está disponible ahora mismo. Vuelve a intentarlo en unos segundos.";
  }
  if (codeIs(Code::invalidContract) && mode == PasswordEnrolmentMode::registerAccount) {
    return "Revisa el email y usa una contraseña de al menos 12 caracteres que no sea demasiado común.";
  }
  return kDataFailure;
}

// Depends on its arguments alone, so it can be called again after each change of the model.
RavededSetupPresentation RavededSetupPresentation::of(RavededSetupMode mode, PasswordEnrolmentMode enrolmentMode,
                                                      const RavededSetupModel::Phase& phase, const std::string& email,
                                                      const std::string& password, DynamicTypeSize typeSize) {
  using Case = RavededSetupModel::Phase::Case;
  const bool restore = mode == RavededSetupMode::restoreAuthority;
  const bool registering = enrolmentMode == PasswordEnrolmentMode::registerAccount;
  const bool working = phase.kind == Case::working;

  RavededSetupPresentation shown;
  // Restoring takes precedence over the enrolment choice, whose picker is hidden in that mode.
  shown.title = restore ? "Vuelve a entrar" : (registering ? "Crea tu cuenta" : "Bienvenido de nuevo");
  shown.subtitle =
      restore ? "Recupera de forma segura este equipo." : "Un espacio privado donde tus IAs pueden encontrarse.";
  shown.showsPicker = !restore;
  shown.registerSegment = "Crear cuenta";
  shown.signInSegment = "Entrar";
  shown.emailLabel = "Email";
  shown.emailPlaceholder = "tu@ejemplo.com";
  shown.passwordLabel = "Contraseña";
  shown.passwordPlaceholder = enrolmentMode == PasswordEnrolmentMode::signIn ? "Tu contraseña" : "Mínimo 12 caracteres";
  shown.showsHint = !restore && registering;
  shown.hint = "Al menos 12 caracteres y que no sea demasiado común.";
  // Stays absent in the other phases, so an old failure disappears once a new attempt starts.
  if (phase.kind == Case::failed) shown.message = phase.message;
  if (working) {
    shown.buttonTitle = "Conectando…";
  } else if (restore) {
    shown.buttonTitle = "Entrar";
  } else {
    shown.buttonTitle = registering ? "Crear cuenta" : "Entrar";
  }
  // Characters are user-perceived characters: an accented letter or an emoji counts once.
  const auto characters = CorvaneRaveded::UnicodeText::characterCount(password).value_or(0);
  // A password whose characters can't be counted counts as 0. With `registerAccount` chosen, 11
  // characters keep the button off and 12 enable it.
  shown.canSubmit = !working && !email.empty() && !password.empty() && (!registering || characters >= 12);
  shown.scale = typeScale(typeSize);
  return shown;
}

RavededSetupPresentation RavededSetupPresentation::of(const RavededSetupModel& model, DynamicTypeSize typeSize) {
  return of(model.mode(), model.enrolmentMode(), model.phase(), model.email(), model.password(), typeSize);
}

namespace RavededSetupLayout {
// The insets add 12 in total: a line of 20 needs 32 and gets the minimum of 42, while a line of 36
// gets 48.
double fieldHeightFor(double lineHeight) { return std::max(fieldHeight, lineHeight + 2 * fieldVerticalInset); }
}  // namespace RavededSetupLayout

}  // namespace ZozoridOziza
