// Installing a component: download, unpacking, and the updater's own replacement.

#include "mainunit/MainUnit.h"

void TMainForm::InstallUpdate(TMainForm::Update record)
{
    Q_UNUSED(record);
}
