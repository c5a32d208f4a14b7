// The window's metrics file: the relay's state for Prometheus, served by node_exporter's
// textfile collector, so the relay itself opens no port.

#include "app/TForm1.h"
#include "metrics/MetricsFile.h"
#include "metrics/MetricsText.h"

#ifndef DUDAZUR_VERSION
#define DUDAZUR_VERSION "0.0.0"
#endif

void TForm1::StartMetrics(const QString& folder)
{
    status_.SetRun(QStringLiteral(DUDAZUR_VERSION), Now());
    metricsFile_.reset();
    if (folder.isEmpty())
        return;
    metricsFile_ = std::make_unique<MetricsFile>(folder);
    metricsTimer.SetInterval(Env().MetricsPeriodMs);
    // One line and one box per episode, as for the hour log; the relay goes on meanwhile,
    // and node_exporter's time of the file tells the watchers.
    metricsFile_->OnFailure = [this](const QString& message) {
        AddLog(Prefix() + QStringLiteral("메트릭 파일 기록 실패: ") + message);
        ShowErrorBox(QStringLiteral("메트릭 파일 기록 실패: ") + message);
    };
    metricsFile_->OnResume = [this](const QString& path) {
        AddLog(Prefix() + QStringLiteral("메트릭 파일 기록 재개: ") + path);
    };
    AddLog(Prefix() + QStringLiteral("메트릭 파일: ") + metricsFile_->Path());
}

void TForm1::WriteMetrics()
{
    metricsPace_.Ran();
    // After the last file of a clean end nothing may say the relay is up again.
    if (!metricsFile_ || !status_.Run().up)
        return;
    status_.SetLogState(logWriter_->Failing(), logWriter_->PendingLines());
    writtenLinkRevision_ = status_.LinkRevision();
    metricsFile_->Write(MetricsText(status_));
    // The 30 s count starts again from every write.
    metricsTimer.SetEnabled(false);
    metricsTimer.SetEnabled(!closing_);
}

void TForm1::EndMetrics()
{
    if (!metricsFile_ || !status_.Run().up)
        return;
    metricsTimer.SetEnabled(false);
    status_.SetLogState(logWriter_->Failing(), logWriter_->PendingLines());
    status_.SetEnding();
    metricsFile_->Write(MetricsText(status_));
}

void TForm1::metricsTimerTimer()
{
    WriteMetrics();
}

void TForm1::NoteSendFailed(const ServerLink& s)
{
    Status().SendFailed(ServerNo(s));
}

void TForm1::NoteReadingSent(std::int32_t station)
{
    // The values as the packet carried them, read from its fields by the packet's own rules.
    SentReading r;
    r.pm10 = IntFieldValue(Text(nPm10Value));
    r.pm25 = IntFieldValue(Text(nPm25Value));
    r.temperature = FloatFieldValue(Text(fCtValue));
    r.humidity = FloatFieldValue(Text(fRhValue));
    r.climate = FCollectMode == 1;
    Status().ReadingSent(station, r);
}
