# A python3-dbusmock template of bluetoothd (org.bluez) for the BlueZ central's
# tests: adapters with Powered, the discovery filter and discovery methods,
# devices announced with InterfacesAdded carrying their first service data,
# and control methods on org.vellble.BlueZMock at / to advertise, power
# adapters off and on, add and remove adapters, refuse calls with AccessDenied,
# fail StartDiscovery (Failed, or InProgress without discovering), end
# discovery under every client, silence an adapter, signal RSSI under the
# newer daemons' threshold rule, send mistyped properties, replay a capture's advertisements, and drop off the
# bus and come back.
#
# Types follow bluetoothd: ServiceData is a{sv} (128-bit UUID text → ay),
# ManufacturerData a{qv} (company → ay), RSSI n, Powered and Discovering b.
#
# Run with /usr/bin/python3 -m dbusmock --system --template <this file>.

import json

import dbus
import dbus.bus
import dbus.exceptions
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CONTROL_IFACE = 'org.vellble.BlueZMock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'

# Shared by every object of the mock.
state = {
    'refuse': False,   # every adapter method fails with AccessDenied
    'fail_starts': 0,  # so many StartDiscovery calls fail with org.bluez.Error.Failed
    # So many StartDiscovery calls answer org.bluez.Error.InProgress without
    # discovering, as bluetoothd answers a waiting client when the kernel
    # fails to start discovery (and drops that client's session).
    'in_progress_starts': 0,
    # bluetoothd since "adapter: restrict delta=0 RSSI to proximity filters":
    # without an RSSI or Pathloss entry in any client's filter, a device's RSSI
    # is signalled only when it moved by RSSI_THRESHOLD (8 dBm) or more.
    'rssi_threshold': False,
    'sessions': {},    # adapter path -> senders discovering on it
    'filters': {},     # adapter path -> {sender: filter properties}
    'signalled_rssi': {},  # device path -> the RSSI last signalled
    # adapter path -> what ends its silence ('discovery': a new StartDiscovery,
    # 'power': a power cycle, 'never'); a silent adapter drops advertisements.
    'silent': {},
    'log': [],         # "hci0 StartDiscovery", "hci0 SetDiscoveryFilter Transport=le ..."
}

RSSI_THRESHOLD = 8


def load(mock, parameters):
    state['root'] = mock
    for name in parameters.get('adapters', ['hci0']):
        add_adapter(name, True, announce=False)
    # A client leaving the bus loses its discovery session and filter, as in
    # bluetoothd's discovery_disconnect().
    mock.connection.add_signal_receiver(client_left, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus',
                                        bus_name='org.freedesktop.DBus')


def client_left(name, old_owner, new_owner):
    if new_owner or not name.startswith(':'):
        return
    for adapter, sessions in list(state['sessions'].items()):
        if name in sessions:
            sessions.discard(name)
            if not sessions and adapter in mockobject.objects:
                set_discovering(mockobject.objects[adapter], False)
    for filters in state['filters'].values():
        filters.pop(name, None)


def adapter_path(name):
    return '/org/bluez/' + name


def device_path(adapter, address):
    return adapter_path(adapter) + '/dev_' + address.replace(':', '_')


def root():
    return state['root']


def service_data(entries):
    '''{uuid text: bytes} as BlueZ types it: a{sv} of ay.'''
    return dbus.Dictionary(
        {dbus.String(k): dbus.Array([dbus.Byte(b) for b in v], signature='y', variant_level=1)
         for k, v in entries.items()},
        signature='sv', variant_level=1)


def interfaces_added(path, interface, properties):
    root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                      [dbus.ObjectPath(path), {interface: properties}])


def properties_changed(path, interface, changed):
    obj = mockobject.objects[path]
    obj.EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, dbus.Dictionary(changed, signature='sv'), dbus.Array([], signature='s')])


def add_adapter(name, powered, announce=True):
    path = adapter_path(name)
    properties = {
        'Address': dbus.String('00:00:00:00:00:%02X' % int(name[3:]), variant_level=1),
        'Name': dbus.String('vellble-mock', variant_level=1),
        'Alias': dbus.String('vellble-mock', variant_level=1),
        'Powered': dbus.Boolean(powered, variant_level=1),
        'Discovering': dbus.Boolean(False, variant_level=1),
    }
    root().AddObject(path, ADAPTER_IFACE, properties, [])
    if announce:
        interfaces_added(path, ADAPTER_IFACE, properties)


def adapter_of(obj):
    '''The adapter mock object a method was called on, or an error.'''
    if state['refuse']:
        raise dbus.exceptions.DBusException('refused by the mock',
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    if ADAPTER_IFACE not in obj.props:
        raise dbus.exceptions.DBusException('not an adapter', name='org.freedesktop.DBus.Error.UnknownMethod')
    return obj


def adapter_name(path):
    return path.rsplit('/', 1)[1]


def device_adapter(device):
    return device.rsplit('/', 1)[0]


def proximity_filter(adapter):
    return any('RSSI' in f or 'Pathloss' in f for f in state['filters'].get(adapter, {}).values()
               if adapter in state['sessions'] and f is not None)


def end_discovery(obj):
    '''Every client's session on the adapter ends (power off, the kernel stopping).'''
    state['sessions'].pop(obj.path, None)
    set_discovering(obj, False)


def set_discovering(obj, discovering):
    if bool(obj.props[ADAPTER_IFACE]['Discovering']) == discovering:
        return
    obj.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(discovering, variant_level=1)
    properties_changed(obj.path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(discovering, variant_level=1)})


# --- org.bluez.Adapter1 ---------------------------------------------------

@dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='', sender_keyword='sender')
def SetDiscoveryFilter(self, properties, sender=None):
    adapter = adapter_of(self)
    # bluetoothd's range for RSSI (HCI's): -127 to +20.
    if 'RSSI' in properties and not -127 <= int(properties['RSSI']) <= 20:
        raise dbus.exceptions.DBusException('Invalid Arguments', name='org.bluez.Error.InvalidArguments')
    text = ' '.join('%s=%s' % (k, properties[k]) for k in sorted(properties))
    state['filters'].setdefault(adapter.path, {})[sender] = dict(properties) if properties else None
    state['log'].append(adapter_name(adapter.path) + ' SetDiscoveryFilter ' + text)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StartDiscovery(self, sender=None):
    adapter = adapter_of(self)
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    sessions = state['sessions'].setdefault(adapter.path, set())
    # Every client can start one discovery; bluetoothd's "busy" is InProgress.
    if sender in sessions:
        raise dbus.exceptions.DBusException('Operation already in progress',
                                            name='org.bluez.Error.InProgress')
    if state['fail_starts'] > 0:
        state['fail_starts'] -= 1
        raise dbus.exceptions.DBusException('Operation failed', name='org.bluez.Error.Failed')
    if state['in_progress_starts'] > 0:
        state['in_progress_starts'] -= 1
        state['log'].append(adapter_name(adapter.path) + ' StartDiscovery InProgress')
        raise dbus.exceptions.DBusException('Operation already in progress',
                                            name='org.bluez.Error.InProgress')
    sessions.add(sender)
    state['log'].append(adapter_name(adapter.path) + ' StartDiscovery')
    if state['silent'].get(adapter.path) == 'discovery':
        del state['silent'][adapter.path]
    set_discovering(adapter, True)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StopDiscovery(self, sender=None):
    adapter = adapter_of(self)
    sessions = state['sessions'].get(adapter.path, set())
    if sender not in sessions:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    sessions.discard(sender)
    state['log'].append(adapter_name(adapter.path) + ' StopDiscovery')
    if not sessions:
        set_discovering(adapter, False)


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
def Set(self, interface_name, property_name, value):
    '''Properties.Set as dbusmock has it, and for an adapter's Powered what
    bluetoothd does: turning it off ends every discovery session.'''
    try:
        properties = self.props[interface_name]
    except KeyError as e:
        raise dbus.exceptions.DBusException('no such interface ' + interface_name,
                                            name='org.freedesktop.DBus.Error.UnknownInterface') from e
    if property_name not in properties:
        raise dbus.exceptions.DBusException('no such property ' + property_name,
                                            name='org.freedesktop.DBus.Error.UnknownProperty')
    if interface_name == ADAPTER_IFACE and property_name == 'Powered':
        adapter_of(self)
        state['log'].append('%s Powered=%d' % (adapter_name(self.path), bool(value)))
        SetPowered(self, adapter_name(self.path), bool(value))
        return
    properties[property_name] = value
    self.EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                    [interface_name, dbus.Dictionary({property_name: value}, signature='sv'),
                     dbus.Array([], signature='s')])


# --- control ----------------------------------------------------------------

@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='')
def AddAdapter(self, name, powered):
    add_adapter(str(name), bool(powered))


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def RemoveAdapter(self, name):
    path = adapter_path(str(name))
    for child in [p for p in mockobject.objects if p.startswith(path + '/')]:
        root().RemoveObject(child)
    root().RemoveObject(path)
    state['sessions'].pop(path, None)
    state['filters'].pop(path, None)
    root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                      [dbus.ObjectPath(path), [ADAPTER_IFACE]])


@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, name, powered):
    obj = mockobject.objects[adapter_path(str(name))]
    changed = {'Powered': dbus.Boolean(powered, variant_level=1)}
    if not powered:
        # bluetoothd's adapter_stop(): every session ends, and Discovering goes
        # false in the same PropertiesChanged as Powered (gdbus sends the
        # changes of one interface together).
        state['sessions'].pop(obj.path, None)
        if obj.props[ADAPTER_IFACE]['Discovering']:
            obj.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(False, variant_level=1)
            changed['Discovering'] = dbus.Boolean(False, variant_level=1)
        if state['silent'].get(obj.path) == 'power':
            del state['silent'][obj.path]
    obj.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(powered, variant_level=1)
    properties_changed(obj.path, ADAPTER_IFACE, changed)


@dbus.service.method(CONTROL_IFACE, in_signature='ssna{say}a{qay}', out_signature='')
def AddDevice(self, adapter, address, rssi, services, manufacturer):
    '''A device seen for the first time: InterfacesAdded with its properties.'''
    path = device_path(str(adapter), str(address))
    if adapter_path(str(adapter)) in state['silent']:
        return
    state['signalled_rssi'][path] = int(rssi)
    properties = {
        'Address': dbus.String(address, variant_level=1),
        'Adapter': dbus.ObjectPath(adapter_path(str(adapter)), variant_level=1),
        'RSSI': dbus.Int16(rssi, variant_level=1),
    }
    if services:
        properties['ServiceData'] = service_data(services)
    if manufacturer:
        properties['ManufacturerData'] = dbus.Dictionary(
            {dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in v], signature='y', variant_level=1)
             for k, v in manufacturer.items()},
            signature='qv', variant_level=1)
    root().AddObject(path, DEVICE_IFACE, properties, [])
    interfaces_added(path, DEVICE_IFACE, properties)


@dbus.service.method(CONTROL_IFACE, in_signature='ssna{say}', out_signature='')
def Advertise(self, adapter, address, rssi, services):
    '''One advertisement of a known device: PropertiesChanged with ServiceData and
    RSSI (the RSSI left out under the threshold rule when it moved too little).'''
    path = device_path(str(adapter), str(address))
    if adapter_path(str(adapter)) in state['silent']:
        return
    changed = {'ServiceData': service_data(services)}
    last = state['signalled_rssi'].get(path)
    if (not state['rssi_threshold'] or proximity_filter(adapter_path(str(adapter))) or last is None
            or abs(int(rssi) - last) >= RSSI_THRESHOLD):
        changed['RSSI'] = dbus.Int16(rssi, variant_level=1)
        state['signalled_rssi'][path] = int(rssi)
    properties_changed(path, DEVICE_IFACE, changed)


@dbus.service.method(CONTROL_IFACE, in_signature='ssa{say}', out_signature='')
def AdvertiseServiceData(self, adapter, address, services):
    '''An advertisement whose PropertiesChanged carries ServiceData alone (the RSSI unchanged).'''
    properties_changed(device_path(str(adapter), str(address)), DEVICE_IFACE,
                       {'ServiceData': service_data(services)})


@dbus.service.method(CONTROL_IFACE, in_signature='ssn', out_signature='')
def ChangeRSSI(self, adapter, address, rssi):
    properties_changed(device_path(str(adapter), str(address)), DEVICE_IFACE,
                       {'RSSI': dbus.Int16(rssi, variant_level=1)})


@dbus.service.method(CONTROL_IFACE, in_signature='sss', out_signature='')
def AdvertiseMistyped(self, adapter, address, kind):
    '''PropertiesChanged with a property of the wrong type: "array" (ServiceData as
    aa{sv}), "text" (service data values as s) or "rssi" (RSSI as s).'''
    uuid = '0000ff01-0000-1000-8000-00805f9b34fb'
    if kind == 'array':
        value = dbus.Array([dbus.Dictionary({uuid: dbus.Array([dbus.Byte(1)], signature='y', variant_level=1)},
                                            signature='sv')], signature='a{sv}', variant_level=1)
        changed = {'ServiceData': value}
    elif kind == 'text':
        changed = {'ServiceData': dbus.Dictionary({uuid: dbus.String('01', variant_level=1)},
                                                  signature='sv', variant_level=1)}
    else:
        changed = {'ServiceData': service_data({uuid: [1]}), 'RSSI': dbus.String('-50', variant_level=1)}
    properties_changed(device_path(str(adapter), str(address)), DEVICE_IFACE, changed)


@dbus.service.method(CONTROL_IFACE, in_signature='b', out_signature='')
def Refuse(self, refuse):
    state['refuse'] = bool(refuse)


@dbus.service.method(CONTROL_IFACE, in_signature='u', out_signature='')
def FailStarts(self, count):
    state['fail_starts'] = int(count)


@dbus.service.method(CONTROL_IFACE, in_signature='u', out_signature='')
def InProgressStarts(self, count):
    state['in_progress_starts'] = int(count)


@dbus.service.method(CONTROL_IFACE, in_signature='b', out_signature='')
def RSSIThreshold(self, on):
    state['rssi_threshold'] = bool(on)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def EndDiscovery(self, adapter):
    '''Discovery ends under every client, as when the kernel or another
    program (btmgmt, a suspend) stops it.'''
    end_discovery(mockobject.objects[adapter_path(str(adapter))])


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
def Silence(self, adapter, until):
    '''The adapter stops reporting advertisements until `until` happens:
    "discovery" (a new StartDiscovery), "power" (a power cycle) or "never".'''
    state['silent'][adapter_path(str(adapter))] = str(until)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='as')
def Log(self):
    return dbus.Array(state['log'], signature='s')


@dbus.service.method(CONTROL_IFACE, in_signature='u', out_signature='')
def Restart(self, milliseconds):
    '''bluetoothd leaves the bus and comes back after `milliseconds`: the name is
    given up and taken again; discovery sessions end with it.'''
    connection = self.connection
    for obj in list(mockobject.objects.values()):
        if ADAPTER_IFACE in obj.props:
            obj.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(False, variant_level=1)
    state['sessions'].clear()
    state['filters'].clear()
    connection.release_name(BUS_NAME)

    def back():
        connection.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        return False

    GLib.timeout_add(int(milliseconds), back)


@dbus.service.method(CONTROL_IFACE, in_signature='ssdd', out_signature='')
def PlayCapture(self, adapter, capture, start, end):
    '''Sends the advertisement lines of a capture with start <= t < end at their
    times from now: one device per service-data key set, announced with its
    first advertisement, later ones as PropertiesChanged.'''
    lines = []
    with open(str(capture), encoding='utf-8') as f:
        for text in f:
            line = json.loads(text)
            if 't' not in line or not start <= line['t'] < end:
                continue
            if 'uuid' in line:
                services = {line['uuid']: line['data']}
            elif 'services' in line:
                services = line['services']
            else:
                continue
            lines.append((line['t'] - start, services, line['rssi']))
    known = set()
    begun = GLib.get_monotonic_time()

    def full(uuid):
        return '0000%s-0000-1000-8000-00805f9b34fb' % uuid.lower()

    def send(index):
        t, services, rssi = lines[index]
        entries = {full(k): list(bytes.fromhex(v)) for k, v in services.items()}
        address = '00:00:00:00:%02X:%02X' % (int(sorted(services)[0], 16) >> 8, int(sorted(services)[0], 16) & 255)
        if address in known:
            Advertise(self, adapter, address, rssi, entries)
        else:
            known.add(address)
            AddDevice(self, adapter, address, rssi, entries, {})
        if index + 1 < len(lines):
            due = begun + int(lines[index + 1][0] * 1e6)
            GLib.timeout_add(max(0, (due - GLib.get_monotonic_time()) // 1000), lambda: send(index + 1))
        else:
            state['log'].append('played %d' % len(lines))
        return False

    if lines:
        GLib.timeout_add(int(lines[0][0] * 1000), lambda: send(0))
    else:
        state['log'].append('played 0')
