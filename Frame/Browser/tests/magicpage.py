"""The fixture of the browser's tests that need a Quz with a magic page."""
import os
import subprocess


def magic_quz(driver, env, work, source):
    """A Quz of SOURCE made by JextorDriver -C offscreen with a magic page,
    the page the saved settings in env's config folder name; its path, in WORK/w."""
    page = os.path.join(work, 'page', 'index.html')
    os.makedirs(os.path.dirname(page))
    with open(page, 'w') as h:
        h.write('<html><body><h1>Magic Hello</h1><p>The page of this archive.</p></body></html>')
    ini = os.path.join(env['XDG_CONFIG_HOME'], 'Quorvel', 'QVQuzCore.ini')
    os.makedirs(os.path.dirname(ini), exist_ok=True)
    with open(ini, 'w') as h:
        h.write('[Compression]\r\nUseSig=1\r\nHtmlFile=Z:%s\r\nSigWidth=500\r\nSigHeight=300\r\n'
                % page.replace('/', '\\'))
    quz = os.path.join(work, 'w', 'm.quz')
    os.makedirs(os.path.dirname(quz), exist_ok=True)
    # Made offscreen: the fixture needs no X server.
    env = dict(env, QT_QPA_PLATFORM='offscreen')
    env.pop('DISPLAY', None)
    p = subprocess.run([driver, '-C', source, '-o:' + quz], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    return quz
