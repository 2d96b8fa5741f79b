/*
 * Drives the setup form's model and its presentation with a scripted coordinator and two
 * hand-drained executors, so each test decides when queued work runs. A submitted attempt passes
 * through the main queue, then the worker queue, where the coordinator is called, then main again
 * for the outcome. The tests compare the recorded calls, the phase the model ends in and the
 * handles given to its activation callback. Failures are injected as exception pointers and
 * matched with the exact message shown to the person. The presentation tests mostly skip the model
 * and map mode, phase and texts straight to what the form displays.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"

namespace {

using namespace ZozoridOziza;
using CorvaneRaveded::APIErrorEnvelope;
using CorvaneRaveded::RavededError;
using SetupPhase = RavededSetupModel::Phase;

// The runtime's own error, as far as the form tells it apart.
struct FakeRuntimeError : std::runtime_error {
  // The flag picks the what() text and is also stored, because the coordinator answers from the
  // flag and does not parse the text.
  explicit FakeRuntimeError(bool alreadyActive)
      : std::runtime_error(alreadyActive ? "runtimeAlreadyActive" : "noPendingEnrolment"), alreadyActive(alreadyActive) {}
  // Read by FakeCoordinator::isRuntimeAlreadyActive: true leads to the message that the
  // application is already open, false to the general connection message.
  bool alreadyActive;
};

// Uses the aliasing constructor: the handle owns the int but stores a null pointer, so it tests as
// empty although it keeps a control block alive.
ActiveRuntimeHandle fakeRuntime() {
  // A handle that owns a token: only its identity matters to the form.
  return ActiveRuntimeHandle(std::make_shared<int>(1), nullptr);
}

// Two handles are the same when neither orders before the other by owner, that is, when they share
// one control block. Comparing stored pointers would prove nothing, as each fake handle stores
// null.
bool sameHandle(const ActiveRuntimeHandle& a, const ActiveRuntimeHandle& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Records each call as one string before it may throw, so a refused call still counts. The failure
// table relies on that order: it expects 1 call after a failed start and 2 after a failed
// completion.
class FakeCoordinator : public RavededSetupCoordinating {
 public:
  void beginEnrolment(const std::string& base, const std::string& email, const std::string& password,
                      const std::string& consent, const std::string& device, PasswordEnrolmentMode mode) override {
    // The arguments are joined with | in their own order and the mode comes last, so a test can
    // cut out the mode alone by searching for the last separator.
    calls.push_back("begin " + base + "|" + email + "|" + password + "|" + consent + "|" + device + "|" +
                    caseName(mode));
    // A null pointer means the call succeeds. It has to be tested first, since rethrowing a null
    // exception_ptr is undefined behaviour.
    if (beginFailure) std::rethrow_exception(beginFailure);
  }
  ActiveRuntimeHandle completePasswordEnrolment() override {
    calls.push_back("complete");
    if (completeFailure) std::rethrow_exception(completeFailure);
    return runtime;
  }
  ActiveRuntimeHandle restoreAuthority(const std::string& email, const std::string& password) override {
    calls.push_back("restore " + email + "|" + password);
    if (restoreFailure) std::rethrow_exception(restoreFailure);
    return runtime;
  }
  bool isRuntimeAlreadyActive(const std::exception& error) const override {
    // The pointer form of dynamic_cast yields null for other exception types, so a relay refusal
    // or a disk error answers false here instead of raising bad_cast.
    const auto* runtimeError = dynamic_cast<const FakeRuntimeError*>(&error);
    return runtimeError && runtimeError->alreadyActive;
  }

  std::vector<std::string> calls;
  // The failure pointers are read at each call, so a test can clear them between two attempts on
  // the same model and see the second one succeed.
  std::exception_ptr beginFailure;
  std::exception_ptr completeFailure;
  std::exception_ptr restoreFailure;
  // Made once per coordinator, so completing an enrolment and restoring hand out the same token,
  // which a test can then recognise in the harness's activated list.
  ActiveRuntimeHandle runtime = fakeRuntime();
};

// Owns everything one model needs. The activation callback captures this, so a harness must stay
// where it was built while its model can still run: the callback of a copy would go on filling the
// original's list.
struct Harness {
  // Passing std::nullopt stands for a computer that reports no name; by default the name has an
  // accent, so non-ASCII text travels through the enrolment call too.
  explicit Harness(RavededSetupMode mode, std::optional<std::string> host = "Portátil de Ana")
      : coordinator(std::make_shared<FakeCoordinator>()),
        main(std::make_shared<ManualExecutor>()),
        worker(std::make_shared<ManualExecutor>()) {
    // Every member is constructed by the time the body runs, including activated, which is
    // declared after model. The host name is captured by value because the provider may be called
    // after the constructor has returned and its parameter is gone.
    model = RavededSetupModel::make(
        mode, coordinator, "https://relay.example", [this](ActiveRuntimeHandle runtime) { activated.push_back(runtime); },
        {main, worker}, [host] { return host; });
  }
  // Runs the attempt to its end: main (reads the fields), worker (the calls), main (the outcome).
  void settle() {
    // The order in which the two operands of + run is unspecified, but the end state does not
    // depend on it: work queued by one drain is picked up by the other or by the next pass, and
    // the loop ends when a pass runs nothing on either executor.
    while (main->drain() + worker->drain() > 0) {
    }
  }

  // Kept here as well as given to the model, so that a test can script failures and read the calls
  // while the model uses the same object.
  std::shared_ptr<FakeCoordinator> coordinator;
  std::shared_ptr<ManualExecutor> main;
  std::shared_ptr<ManualExecutor> worker;
  std::shared_ptr<RavededSetupModel> model;
  // Gets one entry for each runtime handed on. It must stay empty after a failed attempt, and a
  // second entry after one attempt would mean the runtime was handed on twice.
  std::vector<ActiveRuntimeHandle> activated;
};

// Status and code are set independently so that the table can pair values that disagree, such as
// 429 with conflict, and show which one decides. The request ID is filler that appears in no
// expected message.
RavededError setupRefusal(std::int64_t status, APIErrorEnvelope::Code code) {
  APIErrorEnvelope envelope;
  envelope.requestID = "r";
  envelope.code = code;
  return RavededError::api(status, envelope);
}

TEST(RavededSetupModelTest, FirstDeviceEnrolmentHandsTheRuntimeOnOnce) {
  Harness harness(RavededSetupMode::firstDevice);
  auto& model = *harness.model;
  EXPECT_EQ(model.phase(), SetupPhase::enteringDetails());
  // A new model starts in register mode; the tests that need signing in switch it themselves.
  EXPECT_EQ(model.enrolmentMode(), PasswordEnrolmentMode::registerAccount);
  // The surrounding spaces come back unchanged in the recorded call, so the model passes the
  // address on without trimming it.
  model.setEmail(" ana@example.com ");
  model.setPassword("una contraseña");
  model.submit();
  model.submit();  // a second click while working starts nothing
  EXPECT_EQ(model.phase(), SetupPhase::working());
  // The values are read when the attempt starts, not at the click.
  model.setPassword("otra contraseña larga");
  harness.settle();
  // Two clicks give one begin and one complete. The 1 between the password and the host name is
  // the consent argument.
  EXPECT_EQ(harness.coordinator->calls,
            (std::vector<std::string>{
                "begin https://relay.example| ana@example.com |otra contraseña larga|1|Portátil de Ana|register",
                "complete"}));
  // An ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ(harness.activated.size(), 1u);
  EXPECT_TRUE(sameHandle(harness.activated[0], harness.coordinator->runtime));
  EXPECT_EQ(model.phase(), SetupPhase::working());  // stays working until the creator drops the model
}

// Without a host name the device argument becomes the fixed text "This computer". The address and
// password are left empty here and still reach the coordinator, so submit does not check them
// itself; the presentation's canSubmit covers that.
TEST(RavededSetupModelTest, AComputerWithoutAHostNameEnrolsAsThisComputer) {
  Harness harness(RavededSetupMode::firstDevice, std::nullopt);
  harness.model->setEnrolmentMode(PasswordEnrolmentMode::signIn);
  harness.model->submit();
  harness.settle();
  EXPECT_EQ(harness.coordinator->calls.at(0), "begin https://relay.example|||1|This computer|signIn");
}

TEST(RavededSetupModelTest, RestoreSignsInAgain) {
  Harness harness(RavededSetupMode::restoreAuthority);
  harness.model->setEmail("ana@example.com");
  harness.model->setPassword("secreto");
  harness.model->submit();
  harness.settle();
  // A restore is a single call with no completion step, and neither the base address nor the host
  // name goes into it.
  EXPECT_EQ(harness.coordinator->calls, std::vector<std::string>{"restore ana@example.com|secreto"});
  EXPECT_EQ(harness.activated.size(), 1u);
}

// Each row scripts one failing call and checks the resulting message, then clears the failures and
// submits the same model again to show that a failed attempt leaves it usable.
TEST(RavededSetupModelTest, FailuresBecomeMessagesAndAFailedAttemptCanBeRetried) {
  struct Case {
    const char* what;
    RavededSetupMode mode;
    PasswordEnrolmentMode enrolment;
    // Null lets the start succeed, so the failure has to come from the completion or, in a restore
    // row, from restoreAuthority.
    std::exception_ptr begin;
    std::exception_ptr complete;
    const char* message;
    // How many coordinator calls the failed attempt makes: 1 when beginEnrolment or
    // restoreAuthority throws, 2 when the start succeeds and completePasswordEnrolment throws.
    std::size_t calls;
    std::exception_ptr restoreFailure = nullptr;  // a restore's own; else a registration refusal
  };
  using Code = APIErrorEnvelope::Code;
  const auto registerMode = PasswordEnrolmentMode::registerAccount;
  const auto signIn = PasswordEnrolmentMode::signIn;
  const auto first = RavededSetupMode::firstDevice;
  const auto restore = RavededSetupMode::restoreAuthority;
  // The rows also fix which rule wins when several could match. Status 429 beats the code
  // conflict, the code rateLimited beats status 400, and 401 beats invalidContract. The password
  // advice for invalidContract appears in register mode, while signing in gets the general
  // message. A refusal the form does not single out asks to check the details, but an unknown
  // local exception asks to check the connection.
  const Case cases[] = {
      {"not a refusal (an unusable base address)", first, registerMode,
       std::make_exception_ptr(RavededError::unsafeURI("scheme")), nullptr,
       "No hemos podido conectar. Comprueba los datos e inténtalo de nuevo.", 1},
      {"429 with any code", first, registerMode, std::make_exception_ptr(setupRefusal(429, Code::conflict)), nullptr,
       "Demasiados intentos. Espera un momento y vuelve a probar.", 1},
      {"rateLimited with 400", first, signIn, std::make_exception_ptr(setupRefusal(400, Code::rateLimited)), nullptr,
       "Demasiados intentos. Espera un momento y vuelve a probar.", 1},
      {"401 before invalidContract", first, registerMode, std::make_exception_ptr(setupRefusal(401, Code::invalidContract)),
       nullptr, "El email o la contraseña no son correctos.", 1},
      {"403", first, signIn, std::make_exception_ptr(setupRefusal(403, Code::notAuthorised)), nullptr,
       "El email o la contraseña no son correctos.", 1},
      {"402 is not a credentials failure", first, signIn, std::make_exception_ptr(setupRefusal(402, Code::notAuthorised)),
       nullptr, "No hemos podido conectar. Comprueba los datos e inténtalo de nuevo.", 1},
      {"temporarily unavailable", first, signIn, std::make_exception_ptr(setupRefusal(503, Code::temporaryUnavailable)),
       nullptr, "El servicio no está disponible ahora mismo. Vuelve a intentarlo en unos segundos.", 1},
      {"invalidContract while registering", first, registerMode,
       std::make_exception_ptr(setupRefusal(400, Code::invalidContract)), nullptr,
       "Revisa el email y usa una contraseña de al menos 12 caracteres que no sea demasiado común.", 1},
      {"invalidContract while signing in", first, signIn, std::make_exception_ptr(setupRefusal(400, Code::invalidContract)),
       nullptr, "No hemos podido conectar. Comprueba los datos e inténtalo de nuevo.", 1},
      {"completion without a pending enrolment", first, signIn, nullptr,
       std::make_exception_ptr(FakeRuntimeError(false)),
       "No hemos podido conectar. Comprueba tu conexión e inténtalo de nuevo.", 2},
      {"another process runs the runtime", first, signIn, nullptr, std::make_exception_ptr(FakeRuntimeError(true)),
       "Corvane ya está abierto en este equipo.", 2},
      {"any other failure", first, signIn, std::make_exception_ptr(std::runtime_error("disk")), nullptr,
       "No hemos podido conectar. Comprueba tu conexión e inténtalo de nuevo.", 1},
      // This device's own files stand in the way, not the connection: which, and why.
      {"records that cannot be set aside before pairing", first, signIn,
       std::make_exception_ptr(AccountRecords::RecordsNotClaimed(
           AccountRecords::RecordsNotClaimed::Cause::folderNotSetAside, "/datos/v1/messages", EACCES)),
       nullptr,
       "Corvane no puede arrancar en este equipo: no puede apartar la carpeta /datos/v1/messages (no tiene "
       "permiso). Revisa sus permisos y vuelve a intentarlo.",
       1},
      {"an owner file that cannot be read", first, signIn, nullptr,
       std::make_exception_ptr(AccountRecords::RecordsNotClaimed(
           AccountRecords::RecordsNotClaimed::Cause::ownerFileUnreadable, "/datos/v1/account-records-owner.json",
           EBADMSG)),
       "Corvane no puede arrancar en este equipo: no puede leer el archivo /datos/v1/account-records-owner.json "
       "(su contenido no es válido). Revisa el archivo y vuelve a intentarlo.",
       2},
      {"a disk with no room for the records", restore, registerMode, nullptr, nullptr,
       "Corvane no puede arrancar en este equipo: no puede escribir en la carpeta /datos/v1 (no queda espacio en el "
       "disco). Libera espacio o revisa sus permisos y vuelve a intentarlo.",
       1,
       std::make_exception_ptr(AccountRecords::RecordsNotClaimed(
           AccountRecords::RecordsNotClaimed::Cause::folderNotWritable, "/datos/v1", ENOSPC))},
      {"a restore keeps register, so invalidContract reads as a registration refusal", restore, registerMode, nullptr,
       nullptr, "Revisa el email y usa una contraseña de al menos 12 caracteres que no sea demasiado común.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness per row, so recorded calls and activated handles do not carry over from the
    // row before.
    Harness harness(c.mode);
    harness.coordinator->beginFailure = c.begin;
    harness.coordinator->completeFailure = c.complete;
    // A restore row has to fail somewhere: the disk row brings its own ENOSPC error, and the last
    // row brings none and so gets the 400 invalidContract refusal.
    if (c.mode == restore) {
      harness.coordinator->restoreFailure =
          c.restoreFailure ? c.restoreFailure : std::make_exception_ptr(setupRefusal(400, Code::invalidContract));
    }
    // Set for restore rows as well. The recorded restore call carries no mode, so there its effect
    // can be seen only in the message that is chosen.
    harness.model->setEnrolmentMode(c.enrolment);
    harness.model->submit();
    harness.settle();
    EXPECT_EQ(harness.model->phase(), SetupPhase::failed(c.message));
    EXPECT_EQ(harness.coordinator->calls.size(), c.calls);  // no completion after a failed start
    EXPECT_TRUE(harness.activated.empty());

    // The person corrects the details and tries again: the message goes as the attempt starts.
    harness.coordinator->beginFailure = nullptr;
    harness.coordinator->completeFailure = nullptr;
    harness.coordinator->restoreFailure = nullptr;
    harness.model->submit();
    // Checked before the executors are drained, so leaving the failed phase has to happen inside
    // submit itself and not in queued work.
    EXPECT_EQ(harness.model->phase(), SetupPhase::working());
    harness.settle();
    // One in total over both attempts, since the failed one added nothing.
    EXPECT_EQ(harness.activated.size(), 1u);
  }
}

// The account exists already (an earlier creation was cut short after the relay made it): the form
// says so and turns to signing in, with the address and password as typed, and "Entrar" enrols the
// device. A conflict that is not the creation's own reads as any other refusal.
TEST(RavededSetupModelTest, AnAccountThatExistsTurnsTheFormToSigningIn) {
  Harness harness(RavededSetupMode::firstDevice);
  harness.model->setEmail("ana@example.com");
  harness.model->setPassword("una contraseña larga");
  // The AccountAlreadyRegistered wrapper is what turns the form, not the 409 conflict inside it:
  // the second half of the test throws the same refusal bare and the mode stays register.
  harness.coordinator->beginFailure =
      std::make_exception_ptr(AccountAlreadyRegistered(setupRefusal(409, APIErrorEnvelope::Code::conflict)));
  harness.model->submit();
  harness.settle();
  EXPECT_EQ(harness.model->phase(), SetupPhase::failed("Ya existe una cuenta con este email. Entra con su "
                                                       "contraseña para conectar este equipo."));
  EXPECT_EQ(harness.model->enrolmentMode(), PasswordEnrolmentMode::signIn);
  EXPECT_EQ(harness.model->email(), "ana@example.com");
  EXPECT_EQ(harness.model->password(), "una contraseña larga");
  // Built from the live model, so it shows the mode the failure switched to. The button is enabled
  // although the phase is failed, because the kept address and password already satisfy the
  // sign-in rule.
  const auto shown = RavededSetupPresentation::of(*harness.model, DynamicTypeSize::large);
  EXPECT_EQ(shown.title, "Bienvenido de nuevo");
  EXPECT_EQ(shown.buttonTitle, "Entrar");
  EXPECT_TRUE(shown.canSubmit);

  harness.coordinator->beginFailure = nullptr;
  harness.model->submit();
  harness.settle();
  EXPECT_EQ(harness.coordinator->calls.back(), "complete");
  // The calls are now begin, begin, complete, so index 1 is the retry. Cutting from its last |
  // leaves just the mode, "|signIn".
  EXPECT_EQ(harness.coordinator->calls.at(1).substr(harness.coordinator->calls.at(1).rfind('|')), "|signIn");
  EXPECT_EQ(harness.activated.size(), 1u);

  // A separate harness, because the first model has already been switched to signing in and could
  // not show that the mode stays as it was.
  Harness unmarked(RavededSetupMode::firstDevice);
  unmarked.coordinator->beginFailure = std::make_exception_ptr(setupRefusal(409, APIErrorEnvelope::Code::conflict));
  unmarked.model->submit();
  unmarked.settle();
  EXPECT_EQ(unmarked.model->phase(),
            SetupPhase::failed("No hemos podido conectar. Comprueba los datos e inténtalo de nuevo."));
  EXPECT_EQ(unmarked.model->enrolmentMode(), PasswordEnrolmentMode::registerAccount);
}

TEST(RavededSetupModelTest, TheModeAtTheMomentOfTheFailureChoosesTheMessage) {
  Harness harness(RavededSetupMode::firstDevice);
  harness.coordinator->beginFailure = std::make_exception_ptr(setupRefusal(400, APIErrorEnvelope::Code::invalidContract));
  harness.model->submit();
  // Drained by hand instead of with settle, to stop between the failing call and its outcome: main
  // starts the attempt, worker makes the call that throws, and the last main drain delivers the
  // result.
  harness.main->drain();
  harness.worker->drain();
  harness.model->setEnrolmentMode(PasswordEnrolmentMode::signIn);  // switched while the attempt ran
  harness.main->drain();
  // The attempt began as a registration, which would have given the advice on password length. The
  // mode at delivery is signIn, so the general message appears.
  EXPECT_EQ(harness.model->phase(), SetupPhase::failed("No hemos podido conectar. Comprueba los datos e inténtalo de nuevo."));
}

// The form's state table.
TEST(RavededSetupPresentationTest, StateTable) {
  using Mode = RavededSetupMode;
  using Enrolment = PasswordEnrolmentMode;
  struct Row {
    const char* what;
    Mode mode;
    Enrolment enrolment;
    SetupPhase phase;
    const char* title;
    bool picker;
    bool hint;
    // std::nullopt, not an empty text, stands for no message; the failed row is the one that sets
    // it.
    std::optional<std::string> message;
    const char* button;
    // False just in the two working rows. Entering details and failed both leave the form open to
    // a submit, which is what makes a retry possible.
    bool enabled;
    const char* placeholder;
  };
  // The restore rows carry the register value, yet they show no picker or hint and their button
  // says "Entrar": the setup mode decides those parts. The password placeholder still follows the
  // enrolment value.
  const Row rows[] = {
      {"restore", Mode::restoreAuthority, Enrolment::registerAccount, SetupPhase::enteringDetails(), "Vuelve a entrar",
       false, false, std::nullopt, "Entrar", true, "Mínimo 12 caracteres"},
      {"register", Mode::firstDevice, Enrolment::registerAccount, SetupPhase::enteringDetails(), "Crea tu cuenta", true, true,
       std::nullopt, "Crear cuenta", true, "Mínimo 12 caracteres"},
      {"sign in", Mode::firstDevice, Enrolment::signIn, SetupPhase::enteringDetails(), "Bienvenido de nuevo", true, false,
       std::nullopt, "Entrar", true, "Tu contraseña"},
      {"working", Mode::firstDevice, Enrolment::signIn, SetupPhase::working(), "Bienvenido de nuevo", true, false,
       std::nullopt, "Conectando…", false, "Tu contraseña"},
      {"restore working", Mode::restoreAuthority, Enrolment::registerAccount, SetupPhase::working(), "Vuelve a entrar",
       false, false, std::nullopt, "Conectando…", false, "Mínimo 12 caracteres"},
      {"failed", Mode::firstDevice, Enrolment::registerAccount, SetupPhase::failed("Mensaje"), "Crea tu cuenta", true, true,
       "Mensaje", "Crear cuenta", true, "Mínimo 12 caracteres"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // "doce letras!" has exactly 12 characters (4 + 1 + 7), so the register rows meet the minimum
    // and canSubmit varies with the phase alone.
    const auto shown = RavededSetupPresentation::of(row.mode, row.enrolment, row.phase, "ana@example.com",
                                                    "doce letras!", DynamicTypeSize::large);
    EXPECT_EQ(shown.title, row.title);
    EXPECT_EQ(shown.showsPicker, row.picker);
    EXPECT_EQ(shown.showsHint, row.hint);
    EXPECT_EQ(shown.message, row.message);
    EXPECT_EQ(shown.buttonTitle, row.button);
    EXPECT_EQ(shown.canSubmit, row.enabled);
    EXPECT_EQ(shown.passwordPlaceholder, row.placeholder);
  }
  // The fixed texts that the table leaves out. Empty fields are enough, since nothing below looks
  // at canSubmit.
  const auto restore = RavededSetupPresentation::of(Mode::restoreAuthority, Enrolment::registerAccount,
                                                    SetupPhase::enteringDetails(), "", "", DynamicTypeSize::large);
  EXPECT_EQ(restore.subtitle, "Recupera de forma segura este equipo.");
  const auto first = RavededSetupPresentation::of(Mode::firstDevice, Enrolment::registerAccount,
                                                  SetupPhase::enteringDetails(), "", "", DynamicTypeSize::large);
  EXPECT_EQ(first.subtitle, "Un espacio privado donde tus IAs pueden encontrarse.");
  EXPECT_EQ(first.hint, "Al menos 12 caracteres y que no sea demasiado común.");
  EXPECT_EQ(first.registerSegment, "Crear cuenta");
  EXPECT_EQ(first.signInSegment, "Entrar");
}

// The password minimum counts what a person sees as characters. The texts are chosen so that
// bytes, Unicode scalars and visible characters give different totals.
TEST(RavededSetupPresentationTest, TwelveCharactersAreTwelveUserPerceivedCharacters) {
  using Enrolment = PasswordEnrolmentMode;
  struct Case {
    const char* what;
    std::string password;
    Enrolment enrolment;
    RavededSetupMode mode;
    bool enabled;
  };
  const std::string accented12 = "\u00e1\u00e9\u00ed\u00f3\u00fa\u00f1\u00c1\u00c9\u00cd\u00d3\u00da\u00d1";
  const std::string decomposed12 = [] {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "e\u0301";  // 24 scalars, 12 characters
    return text;
  }();
  const std::string emoji12 = [] {
    std::string text;
    // Each pass adds five scalars but two visible characters: woman, joiner and laptop form one,
    // the two regional indicators the other. Six passes give 12 characters from 30 scalars. The
    // emoji between the flags keeps regional indicators from pairing across passes.
    for (int i = 0; i < 6; ++i) text += "\U0001F469\u200D\U0001F4BB\U0001F1EA\U0001F1F8";  // 👩‍💻 and 🇪🇸
    return text;
  }();
  const std::string emoji11 = [] {
    std::string text;
    // Takes 44 bytes in UTF-8 but shows 11 characters, so this is the row that a byte count would
    // wrongly let through.
    for (int i = 0; i < 11; ++i) text += "\U0001F600";
    return text;
  }();
  // The minimum of 12 holds in register mode, for a first device and for a restore alike. Signing
  // in asks only for a password that is not empty, so a single x is enough.
  const Case cases[] = {
      {"11 ASCII", "abcdefghijk", Enrolment::registerAccount, RavededSetupMode::firstDevice, false},
      {"12 ASCII", "abcdefghijkl", Enrolment::registerAccount, RavededSetupMode::firstDevice, true},
      {"12 accented (24 bytes)", accented12, Enrolment::registerAccount, RavededSetupMode::firstDevice, true},
      {"12 decomposed accents (24 scalars)", decomposed12, Enrolment::registerAccount, RavededSetupMode::firstDevice,
       true},
      {"12 emoji clusters", emoji12, Enrolment::registerAccount, RavededSetupMode::firstDevice, true},
      {"11 emoji", emoji11, Enrolment::registerAccount, RavededSetupMode::firstDevice, false},
      {"one character signing in", "x", Enrolment::signIn, RavededSetupMode::firstDevice, true},
      {"restore needs 12 too", "abcdefghijk", Enrolment::registerAccount, RavededSetupMode::restoreAuthority, false},
      {"empty password", "", Enrolment::signIn, RavededSetupMode::firstDevice, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The address is just "a", which is enough: the button depends on the address not being empty,
    // not on its form.
    EXPECT_EQ(RavededSetupPresentation::of(c.mode, c.enrolment, SetupPhase::enteringDetails(), "a", c.password,
                                           DynamicTypeSize::large)
                  .canSubmit,
              c.enabled);
  }
  // An e-mail of one space is not empty; an empty one is.
  EXPECT_TRUE(RavededSetupPresentation::of(RavededSetupMode::firstDevice, Enrolment::signIn, SetupPhase::enteringDetails(),
                                           " ", "x", DynamicTypeSize::large)
                  .canSubmit);
  // The password and mode are those of the check above, so the empty address alone disables the
  // button.
  EXPECT_FALSE(RavededSetupPresentation::of(RavededSetupMode::firstDevice, Enrolment::signIn, SetupPhase::enteringDetails(),
                                            "", "x", DynamicTypeSize::large)
                   .canSubmit);
}

TEST(RavededSetupPresentationTest, FieldsGrowWithTheirTextAtLargeSizes) {
  // The two heights fit a minimum of 42 and a margin of 12: 19 + 12 = 31 stays at 42, while 56 +
  // 12 gives 68.
  EXPECT_EQ(RavededSetupLayout::fieldHeightFor(19), 42);
  // 48-point text draws a line of about 56 points: the field grows instead of clipping it.
  EXPECT_EQ(RavededSetupLayout::fieldHeightFor(56), 68);
  // EXPECT_EQ asks for exactly 3.0, with no tolerance, so a scale that picks up a rounding error
  // would fail here.
  EXPECT_EQ(RavededSetupPresentation::of(RavededSetupMode::firstDevice, PasswordEnrolmentMode::signIn,
                                         SetupPhase::enteringDetails(), "", "", DynamicTypeSize::accessibility5)
                .scale,
            3.0);
}

}  // namespace
