/*
 * Works out which layers of an interface stack belong to the private LAN, and combines that
 * finding with the interface type to accept or refuse an interface. Classification descends from
 * each layer through its lower layers and remembers what it finds, so shared layers are worked out
 * once. Layers without evidence stay unknown, which does not by itself rule an interface out.
 */
#include "companion/locator/private_lan_interface_scope.h"

#include <QSet>

namespace corvantic::companion {

namespace {

// Holds pointers into the list given to the constructor, so that list must outlive the classifier
// and stay unchanged.
class Layer_classifier {
public:
    explicit Layer_classifier(QList<Private_lan_interface_layer> const& layers)
    {
        for (Private_lan_interface_layer const& layer : layers)
            m_layers.insert(layer.index, &layer); // a later layer of the same index wins
    }

    Private_lan_interface_scope classify(std::uint32_t index)
    {
        if (auto const memo = m_memo.constFind(index); memo != m_memo.cend())
            return *memo;
        Private_lan_interface_layer const* layer = m_layers.value(index);
        // An index with no layer, or one already being classified further up the recursion, yields
        // unknown without being remembered. This ends cycles and keeps unlisted indices out of the
        // result.
        if (!layer || m_under_classification.contains(index))
            return Private_lan_interface_scope::unknown;
        // A layer's own private flag outranks its outside flag and everything below it.
        if (layer->private_lan_flag_a || layer->private_lan_flag_b)
            return remember(index, Private_lan_interface_scope::private_lan);

        m_under_classification.insert(index);
        Private_lan_interface_scope scope = layer->outside_flag
            ? Private_lan_interface_scope::outside_private_lan
            : Private_lan_interface_scope::unknown;
        // A private lower layer settles the matter, and an unknown one cancels the outside flag. A
        // layer flagged outside above one unknown and one private layer becomes private in either
        // order. A lower layer that is outside changes nothing.
        for (std::uint32_t const lower : layer->lower_indices) {
            Private_lan_interface_scope const lower_scope = classify(lower);
            if (lower_scope == Private_lan_interface_scope::private_lan) {
                scope = lower_scope;
                break;
            }
            if (lower_scope == Private_lan_interface_scope::unknown)
                scope = lower_scope;
        }
        m_under_classification.remove(index);
        return remember(index, scope);
    }

    Private_lan_interface_scopes result() const { return m_memo; }

private:
    Private_lan_interface_scope remember(std::uint32_t index, Private_lan_interface_scope scope)
    {
        m_memo.insert(index, scope);
        return scope;
    }

    QHash<std::uint32_t, Private_lan_interface_layer const*> m_layers;
    Private_lan_interface_scopes m_memo;
    QSet<std::uint32_t> m_under_classification;
};

} // namespace

Private_lan_interface_scopes system_private_lan_interface_scopes()
{
    // Neither Android nor the platforms built here expose which layers of an interface stack
    // are private LAN, so nothing is known and the interface type alone decides.
    return {};
}

Private_lan_interface_scopes
classify_private_lan_interfaces(QList<Private_lan_interface_layer> const& layers)
{
    Layer_classifier classifier(layers);
    for (Private_lan_interface_layer const& layer : layers)
        classifier.classify(layer.index);
    return classifier.result();
}

bool private_lan_interface_type_is_eligible(QNetworkInterface::InterfaceType type,
                                            Private_lan_interface_scope scope)
{
    // The type is decided first, so even a private LAN scope cannot admit a point-to-point link.
    switch (type) {
    case QNetworkInterface::Loopback:
    case QNetworkInterface::Slip:
    case QNetworkInterface::Ppp:
        return false;
    default:
        return scope != Private_lan_interface_scope::outside_private_lan;
    }
}

} // namespace corvantic::companion
