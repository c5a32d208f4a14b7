// "로그인 시 자동 시작" on the settings bar: ticking it writes the user's autostart entry,
// clearing it removes the entry, and a failure leaves the box as the session will see it.

#include "support/Form1Probe.h"
#include "support/FormFixture.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class AutostartForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_ = qgetenv("XDG_CONFIG_HOME");
        hadOld_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    }
    void TearDown() override
    {
        if (hadOld_)
            qputenv("XDG_CONFIG_HOME", old_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    QTemporaryDir conf_;
    QByteArray old_;
    bool hadOld_ = false;
};

TEST_F(AutostartForm, TheBoxWritesAndRemovesTheEntry)
{
    qputenv("XDG_CONFIG_HOME", conf_.path().toUtf8());
    const QString entry = conf_.filePath("autostart/norva-dudazur.desktop");
    FormFixture fx;
    fx.WriteSettings(SiteSettings{.stations = {}});
    TForm1& f = fx.Create();
    EXPECT_FALSE(Probe(f).AutostartCheck()->isChecked()) << "no entry yet";

    Probe(f).AutostartCheck()->click();
    ASSERT_TRUE(QFileInfo::exists(entry));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\nExec=" + fx.ExePath().toUtf8() + "\n"));
    file.close();
    EXPECT_EQ(fx.ViewLinesWith("로그인 시 자동 시작 켬: " + entry).size(), 1);

    Probe(f).AutostartCheck()->click();
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(fx.ViewLinesWith("로그인 시 자동 시작 끔: " + entry).size(), 1);

    // A new window shows what is there: ticked by the entry that starts this very
    // executable, not by one that starts another copy of the relay.
    QFile exe(fx.ExePath());
    ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
    exe.close();
    Probe(f).AutostartCheck()->click();
    fx.Destroy();
    EXPECT_TRUE(Probe(fx.Create()).AutostartCheck()->isChecked());
    fx.Destroy();
    ASSERT_TRUE(QFile::remove(entry));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Desktop Entry]\nType=Application\nExec=/bin/sh\n");
    file.close();
    EXPECT_FALSE(Probe(fx.Create()).AutostartCheck()->isChecked());
}

TEST_F(AutostartForm, AnEntryThatCannotBeWrittenIsLoggedAndTheBoxGoesBack)
{
    QFile plain(conf_.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    qputenv("XDG_CONFIG_HOME", conf_.filePath("plain").toUtf8());
    FormFixture fx;
    fx.WriteSettings(SiteSettings{.stations = {}});
    TForm1& f = fx.Create();

    Probe(f).AutostartCheck()->click();
    Probe(f).FlushView();
    EXPECT_FALSE(Probe(f).AutostartCheck()->isChecked());
    EXPECT_EQ(fx.ViewLinesWith("로그인 시 자동 시작 설정 실패: ").size(), 1);
    EXPECT_TRUE(Probe(f).ErrorBoxTexts().isEmpty());
}

} // namespace
