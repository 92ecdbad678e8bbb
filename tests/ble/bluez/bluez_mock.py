# A python3-dbusmock template of bluetoothd (org.bluez) for the BlueZ central's
# tests: adapters with Powered, the discovery filter and discovery methods,
# devices announced with InterfacesAdded carrying their first service data,
# and control methods on org.vellble.BlueZMock at / to advertise, power
# adapters off and on, add and remove adapters, refuse calls with AccessDenied,
# fail StartDiscovery,
# send mistyped properties, replay a capture's advertisements, and drop off the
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
    'log': [],         # "hci0 StartDiscovery", "hci0 SetDiscoveryFilter Transport=le ..."
}


def load(mock, parameters):
    state['root'] = mock
    for name in parameters.get('adapters', ['hci0']):
        add_adapter(name, True, announce=False)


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


def set_discovering(obj, discovering):
    if bool(obj.props[ADAPTER_IFACE]['Discovering']) == discovering:
        return
    obj.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(discovering, variant_level=1)
    properties_changed(obj.path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(discovering, variant_level=1)})


# --- org.bluez.Adapter1 ---------------------------------------------------

@dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='')
def SetDiscoveryFilter(self, properties):
    adapter = adapter_of(self)
    text = ' '.join('%s=%s' % (k, properties[k]) for k in sorted(properties))
    state['log'].append(adapter.path.rsplit('/', 1)[1] + ' SetDiscoveryFilter ' + text)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
def StartDiscovery(self):
    adapter = adapter_of(self)
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    if state['fail_starts'] > 0:
        state['fail_starts'] -= 1
        raise dbus.exceptions.DBusException('Operation failed', name='org.bluez.Error.Failed')
    state['log'].append(adapter.path.rsplit('/', 1)[1] + ' StartDiscovery')
    set_discovering(adapter, True)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
def StopDiscovery(self):
    adapter = adapter_of(self)
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    state['log'].append(adapter.path.rsplit('/', 1)[1] + ' StopDiscovery')
    set_discovering(adapter, False)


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
    root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                      [dbus.ObjectPath(path), [ADAPTER_IFACE]])


@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, name, powered):
    obj = mockobject.objects[adapter_path(str(name))]
    if not powered:
        set_discovering(obj, False)
    obj.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(powered, variant_level=1)
    properties_changed(obj.path, ADAPTER_IFACE, {'Powered': dbus.Boolean(powered, variant_level=1)})


@dbus.service.method(CONTROL_IFACE, in_signature='ssna{say}a{qay}', out_signature='')
def AddDevice(self, adapter, address, rssi, services, manufacturer):
    '''A device seen for the first time: InterfacesAdded with its properties.'''
    path = device_path(str(adapter), str(address))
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
    '''One advertisement of a known device: PropertiesChanged with ServiceData and RSSI.'''
    properties_changed(device_path(str(adapter), str(address)), DEVICE_IFACE,
                       {'ServiceData': service_data(services), 'RSSI': dbus.Int16(rssi, variant_level=1)})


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
