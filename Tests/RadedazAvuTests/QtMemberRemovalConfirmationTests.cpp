#include "RadedazAvu/QtMemberRemovalConfirmation.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "TestSupport/OffscreenApplication.hpp"

namespace RadedazAvu {
namespace {

class QtMemberRemovalConfirmationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  // Answers the box once it is up by pressing the button with that title, or with that key when no
  // title is given; records what it showed.
  bool answer(const QString& button, int key = 0) {
    QTimer::singleShot(0, [this, button, key] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      shownText = box->text();
      shownInformative = box->informativeText();
      shownIcon = box->icon();
      if (box->defaultButton()) defaultTitle = box->defaultButton()->text();
      for (auto* candidate : box->buttons()) {
        titles.push_back(candidate->text());
        if (candidate->text() == button) candidate->click();
      }
      if (key != 0) QTest::keyClick(box, static_cast<Qt::Key>(key));
    });
    return QtMemberRemovalConfirmation().confirm(
        {"¿Eliminar a Codex del dizevu?", "Dejará de recibir mensajes de este dizevu. Podrás volver a añadirla con un prompt.",
         "Eliminar IA", "Cancelar"});
  }

  QString shownText;
  QString shownInformative;
  QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
  QStringList titles;
  QString defaultTitle;
};

TEST_F(QtMemberRemovalConfirmationTest, OnlyTheFirstButtonConfirms) {
  EXPECT_TRUE(answer("Eliminar IA"));
  EXPECT_EQ(shownText, QString::fromUtf8("¿Eliminar a Codex del dizevu?"));
  EXPECT_EQ(shownInformative,
            QString::fromUtf8("Dejará de recibir mensajes de este dizevu. Podrás volver a añadirla con un prompt."));
  EXPECT_EQ(shownIcon, QMessageBox::Warning);
  EXPECT_TRUE(titles.contains("Eliminar IA"));
  EXPECT_TRUE(titles.contains("Cancelar"));
  EXPECT_FALSE(answer("Cancelar"));
}

// Enter answers with the safe choice, as Escape does: only a press on "Eliminar IA" removes.
TEST_F(QtMemberRemovalConfirmationTest, EnterAndEscapeKeepTheAI) {
  for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape)}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(answer(QString(), key));
    EXPECT_EQ(defaultTitle, QStringLiteral("Cancelar"));
  }
}

}  // namespace
}  // namespace RadedazAvu
