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
# With the parameter "monitor_manager": true the adapters also carry
# org.bluez.AdvertisementMonitorManager1 (bluetoothd run with Experimental):
# RegisterMonitor reads the client's monitors with GetManagedObjects on the
# registered root, checks them as src/adv_monitor.c does, answers, and then
# calls Activate on each valid monitor (Release on an invalid one);
# advertisements are then delivered while no discovery runs when a pattern
# matches, with DeviceFound on the monitor. Without a discovery session asking
# for duplicates, bluetoothd signals a device's ServiceData only when it changed
# (its entries are kept, not replaced) and its RSSI only when it moved by 8 dBm
# or more; the mock does the same.
#
# Types follow bluetoothd: ServiceData is a{sv} (128-bit UUID text → ay),
# ManufacturerData a{qv} (company → ay), RSSI n, Powered and Discovering b.
#
# Run with /usr/bin/python3 -m dbusmock --system --template <this file>.

import json

import dbus
import dbus.bus
import dbus.exceptions
import dbus.lowlevel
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
MONITOR_MANAGER_IFACE = 'org.bluez.AdvertisementMonitorManager1'
MONITOR_IFACE = 'org.bluez.AdvertisementMonitor1'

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
    'monitor_manager': False,  # the adapters carry AdvertisementMonitorManager1
    # What RegisterMonitor does: 'activate' (Activate each valid monitor),
    # 'silent' (answer but never activate, as when the kernel's answer does not
    # come), 'release' (answer, then Release each monitor, as when the kernel
    # refuses them), or an error name to answer with.
    'monitor_answer': 'activate',
    # Where patterns are matched: 'bluetoothd' (its own matching, for
    # controllers without pattern offloading: a service data pattern's offset
    # counts from the data after the UUID) or 'controller' (offloaded: the
    # offset counts from the start of the AD structure's data, the UUID's bytes).
    'monitor_matching': 'bluetoothd',
    # (sender, root) -> {'adapter': path, 'monitors': {path: patterns}, 'active': set(), 'found': set()}
    'apps': {},
    'service_data': {},  # device path -> the ServiceData bluetoothd holds (uuid -> bytes)
}

RSSI_THRESHOLD = 8


def load(mock, parameters):
    state['root'] = mock
    state['monitor_manager'] = bool(parameters.get('monitor_manager', False))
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
    # bluetoothd's app_disconnect_cb(): the client's monitors are dropped.
    for key in [k for k in state['apps'] if k[0] == name]:
        del state['apps'][key]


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
    interfaces = {ADAPTER_IFACE: properties}
    if state['monitor_manager']:
        manager = {
            'SupportedMonitorTypes': dbus.Array(['or_patterns'], signature='s', variant_level=1),
            'SupportedFeatures': dbus.Array([], signature='s', variant_level=1),
        }
        mockobject.objects[path].AddProperties(MONITOR_MANAGER_IFACE, manager)
        interfaces[MONITOR_MANAGER_IFACE] = manager
    if announce:
        root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                          [dbus.ObjectPath(path), interfaces])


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
    route = delivery(adapter_path(str(adapter)), services, manufacturer)
    if route is None:
        return
    state['signalled_rssi'][path] = int(rssi)
    state['service_data'][path] = {str(k): list(v) for k, v in services.items()}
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
    device_found(route, path)


@dbus.service.method(CONTROL_IFACE, in_signature='ssna{say}', out_signature='')
def Advertise(self, adapter, address, rssi, services):
    '''One advertisement of a known device: PropertiesChanged with ServiceData and
    RSSI (the RSSI left out under the threshold rule when it moved too little).'''
    path = device_path(str(adapter), str(address))
    if adapter_path(str(adapter)) in state['silent']:
        return
    route = delivery(adapter_path(str(adapter)), services, {})
    if route is None:
        return
    if route == 'discovery':
        changed = {'ServiceData': service_data(services)}
        threshold = state['rssi_threshold'] and not proximity_filter(adapter_path(str(adapter)))
    else:
        # No discovery session asks for duplicates: bluetoothd adds the entries
        # to those it holds and signals ServiceData only when one changed, and
        # no proximity filter exists, so RSSI follows the 8 dBm rule.
        held = state['service_data'].setdefault(path, {})
        fresh = {str(k): list(v) for k, v in services.items()}
        changed = {}
        if any(held.get(k) != v for k, v in fresh.items()):
            held.update(fresh)
            changed['ServiceData'] = service_data(held)
        threshold = True
    last = state['signalled_rssi'].get(path)
    if not threshold or last is None or abs(int(rssi) - last) >= RSSI_THRESHOLD:
        changed['RSSI'] = dbus.Int16(rssi, variant_level=1)
        state['signalled_rssi'][path] = int(rssi)
    if changed:
        properties_changed(path, DEVICE_IFACE, changed)
    device_found(route, path)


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
    state['apps'].clear()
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


# --- advertisement monitors -------------------------------------------------

# bluetoothd builds one mgmt command per monitor whose length is a uint8_t: one
# byte, or eight with RSSI thresholds, and 34 per pattern. With more than seven
# patterns the length wraps and the kernel refuses the command; the monitor is
# released.
MAX_PATTERNS = 7
UNSET_RSSI, UNSET_TIMEOUT, UNSET_PERIOD = 127, 0, 256


def base_uuid16(uuid):
    text = str(uuid).lower()
    if len(text) == 36 and text.startswith('0000') and text[8:] == '-0000-1000-8000-00805f9b34fb':
        return int(text[4:8], 16)
    return None


def pattern_matches(pattern, services, manufacturer):
    ad_type, offset, value = pattern
    fields = []
    if ad_type == 0x16:
        for uuid, data in services.items():
            short = base_uuid16(uuid)
            if short is None:
                continue
            data = list(data)
            # bluetoothd's match_service() compares the data after the UUID; a
            # controller matches the AD structure's data, the UUID first.
            if state['monitor_matching'] == 'controller':
                data = [short & 255, short >> 8] + data
            fields.append(data)
    elif ad_type == 0xFF:
        fields = [[int(k) & 255, int(k) >> 8] + list(v) for k, v in manufacturer.items()]
    return any(field[offset:offset + len(value)] == value for field in fields
               if len(field) >= offset + len(value))


def delivery(adapter, services, manufacturer):
    """How an advertisement reaches the bus: 'discovery' while the adapter
    discovers, else the monitors it matches; None when bluetoothd drops it (only
    with the monitor manager: without it every advertisement is signalled, so
    that tests of a central's own filtering see them)."""
    if not state['monitor_manager'] or state['sessions'].get(adapter):
        return 'discovery'
    matched = []
    for (sender, _), app in state['apps'].items():
        if app['adapter'] != adapter:
            continue
        for path in sorted(app['active']):
            if any(pattern_matches(p, services, manufacturer) for p in app['monitors'][path]):
                matched.append((sender, path, app))
    return matched or None


def device_found(route, device):
    '''DeviceFound on each monitor the device matched, once. bluetoothd waits
    until the device was heard above RSSIHighThreshold for RSSIHighTimeout (10 s
    when only RSSISamplingPeriod is set); the mock calls at the first match.'''
    if route == 'discovery':
        return
    for sender, path, app in route:
        if (path, device) in app['found']:
            continue
        app['found'].add((path, device))
        state['log'].append('%s DeviceFound %s %s' % (adapter_name(app['adapter']), path,
                                                      device.rsplit('/', 1)[1]))
        call_client(sender, path, 'DeviceFound', 'o', [dbus.ObjectPath(device)])


def call_client(sender, path, method, signature='', args=()):
    """A [noreply] call on a client's monitor, as bluetoothd makes them."""
    message = dbus.lowlevel.MethodCallMessage(sender, path, MONITOR_IFACE, method)
    if signature:
        message.append(*args, signature=signature)
    message.set_no_reply(True)
    root().connection.send_message(message)


def monitor_problem(props):
    """What src/adv_monitor.c's monitor_process() finds wrong with a monitor, or None."""
    kind = props.get('Type')
    if not isinstance(kind, dbus.String):
        return 'Type missing or of the wrong type'
    if str(kind) != 'or_patterns':
        return 'Type ' + str(kind)
    values = {}
    for name, cls, unset in (('RSSIHighThreshold', dbus.Int16, UNSET_RSSI),
                             ('RSSILowThreshold', dbus.Int16, UNSET_RSSI),
                             ('RSSIHighTimeout', dbus.UInt16, UNSET_TIMEOUT),
                             ('RSSILowTimeout', dbus.UInt16, UNSET_TIMEOUT),
                             ('RSSISamplingPeriod', dbus.UInt16, UNSET_PERIOD)):
        if name in props and not isinstance(props[name], cls):
            return '%s of the wrong type' % name
        values[name] = int(props[name]) if name in props else unset
    high, low = values['RSSIHighThreshold'], values['RSSILowThreshold']
    high_timeout, low_timeout = values['RSSIHighTimeout'], values['RSSILowTimeout']
    period = values['RSSISamplingPeriod']
    if (high, low, high_timeout, low_timeout, period) != (UNSET_RSSI, UNSET_RSSI, UNSET_TIMEOUT,
                                                          UNSET_TIMEOUT, UNSET_PERIOD):
        low = -127 if low == UNSET_RSSI else low
        high = low if high == UNSET_RSSI else high
        low_timeout = low_timeout or 5
        high_timeout = high_timeout or 10
        period = 255 if period == UNSET_PERIOD else period
        if not (-127 <= low <= 20 and -127 <= high <= 20 and high >= low):
            return 'RSSI thresholds out of range'
        if not (1 <= low_timeout <= 300 and 1 <= high_timeout <= 300):
            return 'RSSI timeouts out of range'
        if period > 255:
            return 'RSSISamplingPeriod out of range'
    patterns = props.get('Patterns')
    if not isinstance(patterns, dbus.Array) or patterns.signature != '(yyay)':
        return 'Patterns missing or of the wrong type'
    parsed = []
    for offset, ad_type, value in patterns:
        offset, ad_type, value = int(offset), int(ad_type), [int(b) for b in value]
        # bt_ad_pattern_new(): 31 bytes of AD data at most, a known AD type.
        if not value or offset >= 31 or len(value) > 31 or offset + len(value) > 31:
            return 'a pattern of offset %d and length %d' % (offset, len(value))
        if not (0x01 <= ad_type <= 0x3D or ad_type == 0xFF):
            return 'a pattern of AD type 0x%02x' % ad_type
        parsed.append((ad_type, offset, value))
    if not parsed:
        return 'no pattern'
    return None


def patterns_text(patterns):
    return ' '.join('%02x@%d:%s' % (t, o, bytes(v).hex()) for t, o, v in patterns)


def monitor_manager_of(obj):
    adapter = adapter_of(obj)
    if MONITOR_MANAGER_IFACE not in adapter.props:
        raise dbus.exceptions.DBusException('no monitor manager',
                                            name='org.freedesktop.DBus.Error.UnknownMethod')
    return adapter


@dbus.service.method(MONITOR_MANAGER_IFACE, in_signature='o', out_signature='',
                     sender_keyword='sender', async_callbacks=('ok', 'err'))
def RegisterMonitor(self, application, sender=None, ok=None, err=None):
    try:
        adapter = monitor_manager_of(self)
    except dbus.exceptions.DBusException as e:
        err(e)
        return
    name = adapter_name(adapter.path)
    key = (str(sender), str(application))
    state['log'].append('%s RegisterMonitor %s' % (name, application))
    if key in state['apps']:
        err(dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists'))
        return
    if state['monitor_answer'] not in ('activate', 'silent', 'release'):
        err(dbus.exceptions.DBusException('refused by the mock', name=state['monitor_answer']))
        return
    app = {'adapter': adapter.path, 'monitors': {}, 'active': set(), 'found': set()}
    state['apps'][key] = app
    released = []

    def read(objects):
        for path in sorted(objects):
            interfaces = objects[path]
            # bluetoothd takes every object whose path starts with the root's.
            if not str(path).startswith(str(application)) or MONITOR_IFACE not in interfaces:
                continue
            problem = monitor_problem(interfaces[MONITOR_IFACE])
            if problem is not None:
                state['log'].append('%s Release %s (%s)' % (name, path, problem))
                call_client(sender, str(path), 'Release')
                continue
            props = interfaces[MONITOR_IFACE]
            patterns = [(int(t), int(o), [int(b) for b in v]) for o, t, v in props['Patterns']]
            period = int(props['RSSISamplingPeriod']) if 'RSSISamplingPeriod' in props else None
            state['log'].append('%s monitor %s period=%s %s' % (name, path, period,
                                                                patterns_text(patterns)))
            if len(patterns) > MAX_PATTERNS:
                released.append(str(path))
            else:
                app['monitors'][str(path)] = patterns
        answered()

    def answered(*_):
        # Answered once the client's objects are read, whether or not that worked.
        ok()
        GLib.idle_add(settle)

    def settle():
        if state['monitor_answer'] == 'release':
            released.extend(sorted(app['monitors']))
            app['monitors'].clear()
        for path in released:
            state['log'].append('%s Release %s (the kernel refused it)' % (name, path))
            call_client(sender, path, 'Release')
        if state['monitor_answer'] == 'activate' and state['apps'].get(key) is app:
            for path in sorted(app['monitors']):
                app['active'].add(path)
                state['log'].append('%s Activate %s' % (name, path))
                call_client(sender, path, 'Activate')
        return False

    root().connection.call_async(str(sender), str(application), OBJECT_MANAGER_IFACE,
                                 'GetManagedObjects', '', (), read, answered)


@dbus.service.method(MONITOR_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterMonitor(self, application, sender=None):
    adapter = monitor_manager_of(self)
    name = adapter_name(adapter.path)
    state['log'].append('%s UnregisterMonitor %s' % (name, application))
    app = state['apps'].pop((str(sender), str(application)), None)
    if app is None:
        raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')
    for path in sorted(app['monitors']):
        state['log'].append('%s Release %s' % (name, path))
        call_client(sender, path, 'Release')


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def SetMonitorAnswer(self, answer):
    state['monitor_answer'] = str(answer)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def SetMonitorMatching(self, matching):
    state['monitor_matching'] = str(matching)


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def ReleaseMonitors(self, adapter):
    """The kernel removes every monitor of the adapter: each is released and
    stays registered, inactive, as in bluetoothd."""
    path = adapter_path(str(adapter))
    for (sender, _), app in state['apps'].items():
        if app['adapter'] != path:
            continue
        for monitor in sorted(app['active']):
            state['log'].append('%s Release %s (removed by the kernel)' % (adapter_name(path), monitor))
            call_client(sender, monitor, 'Release')
        app['active'].clear()
        app['monitors'].clear()
