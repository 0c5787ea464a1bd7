#pragma once

// The companion's QML documents ship as resources under "qrc:/qml/"; linking this library brings
// them in. They import the framework's modules, which the framework runtime start-up provides.

// True when the companion's documents are in the resources of this program.
bool corvantic_mobile_qml_available();
